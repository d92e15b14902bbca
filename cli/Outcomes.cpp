/*
 * Turns the results of a start, a run and a recheck into a Verdict: the exit code, the lines for
 * scripts and one sentence for people. StartVerdict speaks when Go refuses or finds the job
 * finished; after a real start it leaves the verdict empty, and EndVerdict has the last word.
 * Nothing is printed or changed here; the one look outside the arguments is an lstat of the final
 * name. Text from outside passes through OneLine, because one message must stay one line.
 */
#include "Outcomes.h"

#include <sys/stat.h>

#include "PathParts.h"

namespace tavrel::cli {

namespace {

// Rounds down: 1535 bytes give "1", and anything under 1024 gives "0".
std::string Kbytes(int64_t bytes) {
    return std::to_string(bytes / 1024);
}

// The rename is refused because the final name is taken (ended incomplete),
// or failed otherwise (a target error).
bool FinalNameTaken(const std::string& finalPath) {
    // lstat does not follow links, so a dangling symlink at the final name counts as taken. A
    // failing lstat, whatever its reason, counts as not taken.
    struct stat info {};
    return ::lstat(finalPath.c_str(), &info) == 0;
}

// How to go on when Go refused the job's checksum.
std::string DigestWaysOut(const StartResult& start) {
    // Suggests the option of the kind that the job already has; a job without a readable digest
    // gets --sha256.
    const std::string option =
        start.Digest && start.Digest->Kind == DigestKind::Sha512 ? "--sha512" : "--sha256";
    const std::string give = "give the right one with " + option + " HEX";
    const std::string remove = "delete the job (tavrel-copy --delete " + start.Section + ")";
    // Each answer begins with a space because it is appended to a finished sentence. None leaves
    // the switch and gives an empty string, so the caller can append the result without a test.
    switch (start.DigestRefused) {
        case DigestTrouble::None:
            break;
        case DigestTrouble::Damaged:
            return " To go on, " + give + " (or --sha512 HEX), or " + remove + ".";
        case DigestTrouble::SumFileChanged:
            return " To check the file against the sum file's new checksum, run the command "
                   "again with --take-new-checksum; or " +
                   give + "; or " + remove + ".";
    }
    return {};
}

}  // namespace

// Works on its own copy, one space for each line-break character, so "\r\n" becomes two spaces.
// Without this, a path or system message with a newline in it would split an event line into two
// records.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

Verdict StartVerdict(const StartResult& start) {
    Verdict verdict;
    // Refusal is the default; only FinishedEarlier and Started replace the code.
    verdict.Code = kExitRefused;
    switch (start.Outcome) {
        case StartOutcome::NothingToDo:
            verdict.EventLines = {"refused no sources"};
            verdict.Text = "The job lists no sources.";
            break;
        case StartOutcome::SizesDiffer:
            verdict.EventLines = {"refused Please use only SAME source files!"};
            verdict.Text = "Can't accept source files: Please use only SAME source files!";
            break;
        case StartOutcome::NoSize:
            verdict.EventLines = {"refused no source gave a size"};
            verdict.Text = "No source opens with a size other than 0: there is nothing to copy.";
            break;
        case StartOutcome::Refused: {
            // The reason grows by up to three hints, and the event line and the text are both made
            // from the full result, so scripts and people get the same advice.
            std::string reason = start.Reason;
            // Go would have erased it: starting afresh is for the user to ask.
            reason += DigestWaysOut(start);
            if (start.SavedJobKept)
                reason +=
                    " Resuming it with these sources would discard its recorded blocks; "
                    "to start afresh, delete it first (tavrel-copy --delete " +
                    start.Section + ").";
            if (start.Recheckable)
                reason += " Run \"tavrel-copy --recheck " + start.Section +
                          "\" to do so, then run the command again.";
            verdict.EventLines = {"refused " + OneLine(reason)};
            verdict.Text = OneLine(reason);
            break;
        }
        case StartOutcome::FinishedEarlier:
            // Nothing was left to copy: the job is complete.
            verdict.Code = kExitCompleted;
            verdict.EventLines = {"finished-earlier " + OneLine(start.Reason)};
            verdict.Text = OneLine(start.Reason);
            break;
        // No lines and no text: the run is only beginning, and its end is reported by EndVerdict.
        case StartOutcome::Started:
            verdict.Code = kExitCompleted;
            break;
    }
    return verdict;
}

Verdict RefusedVerdict(const std::string& reason) {
    return {kExitRefused, {"refused " + OneLine(reason)}, OneLine(reason)};
}

Verdict StoreErrorVerdict(const std::string& message) {
    return {kExitJobFileError, {"error " + OneLine(message)}, OneLine(message)};
}

// Event lines go out in a fixed order: errors, notes, votes and dropped reads first, then the
// outcome's own lines, with "end ..." last in every case. A script can stop reading at "end" and
// has missed nothing.
Verdict EndVerdict(const EndResult& end, const RunFacts& facts) {
    Verdict verdict;
    if (!end.RunError.empty()) verdict.EventLines.push_back("error " + OneLine(end.RunError));
    if (!end.EraseError.empty()) verdict.EventLines.push_back("error " + OneLine(end.EraseError));
    for (const std::string& note : end.Notes) verdict.EventLines.push_back("note " + OneLine(note));
    if (!end.VoteReport.empty()) verdict.EventLines.push_back("votes " + OneLine(end.VoteReport));
    if (facts.ReadInVainBytes > 0)
        verdict.EventLines.push_back("dropped-reads bytes=" +
                                     std::to_string(facts.ReadInVainBytes));
    // For example, 5242880 of 20971520 bytes reads "5120 of 20480 kbytes done".
    const std::string done =
        Kbytes(facts.DoneBytes) + " of " + Kbytes(facts.TotalSize) + " kbytes done";
    switch (end.Outcome) {
        case EndOutcome::Complete:
            if (end.Verified)
                verdict.EventLines.push_back("verified " + DigestKey(*end.Verified) + " " +
                                             OneLine(end.Verified->From));
            verdict.EventLines.push_back("end complete");
            verdict.Code = kExitCompleted;
            verdict.Text = "Completed: " + facts.FinalPath;
            if (end.Verified)
                verdict.Text += ", verified against " + OneLine(DescribeDigest(*end.Verified));
            if (!end.VoteReport.empty()) verdict.Text += ". " + OneLine(end.VoteReport);
            if (!end.EraseError.empty()) {
                // The file is whole, but the job file still lists the job.
                verdict.Code = kExitJobFileError;
                verdict.Text += ". " + OneLine(end.EraseError) + ", so " + facts.Section +
                                " is still listed as a saved job; tavrel-copy --delete " +
                                facts.Section + " removes it";
            }
            break;
        case EndOutcome::Incomplete:
            verdict.EventLines.push_back("end incomplete");
            // The order of these tests matters. Running out of sources also leaves its message in
            // RunError, so it is tested first; in a later place it would be reported as a write
            // error with code 3.
            if (end.NoSourceLeft) {
                // Nothing failed to write: the sources ran out.
                verdict.Code = kExitIncomplete;
                verdict.Text = OneLine(end.RunError) + ". The run stopped with " + done + "; " +
                               facts.Section + " stays saved";
            } else if (!end.RunError.empty() && end.RecordsDropped) {
                // With records dropped, the text leaves out the promise of the next branch that
                // every block recorded before stays saved.
                verdict.Code = kExitJobFileError;
                verdict.Text =
                    OneLine(end.RunError) + ". The run stopped; " + facts.Section + " stays saved";
            } else if (!end.RunError.empty()) {
                verdict.Code = kExitJobFileError;
                verdict.Text = OneLine(end.RunError) + ". The run stopped with " + done +
                               "; every block recorded before stays saved in " + facts.Section;
            } else if (!end.EraseError.empty()) {
                verdict.Code = kExitJobFileError;
                verdict.Text = OneLine(end.EraseError);
            } else if (!end.VoteReport.empty() && !facts.Quit && !facts.Cancelled) {
                // Blocks on which no two sources agreed left the queue unrecorded.
                verdict.Code = kExitIncomplete;
                verdict.Text = OneLine(end.VoteReport) + " The run ended with " + done +
                               "; run the command again to try the rest of " + facts.Section;
            } else {
                verdict.Code = kExitIncomplete;
                // Quit is looked at first, so a run that was cancelled and then quit is reported
                // as quit.
                verdict.Text = std::string(facts.Quit ? "Quit" : "Cancelled") + " with " + done +
                               "; run the command again to resume " + facts.Section;
                if (!end.VoteReport.empty()) verdict.Text += ". " + OneLine(end.VoteReport);
            }
            break;
        case EndOutcome::RenameFailed:
            verdict.EventLines.push_back("end rename-failed " + OneLine(end.Message));
            verdict.Text = OneLine(end.Message) + " " + facts.Section + " stays saved";
            // Looks at the disk after the failed rename. A name in the way is something the user
            // can clear, so it gives code 1 and a hint; any other cause gives code 3.
            if (FinalNameTaken(facts.FinalPath)) {
                verdict.Code = kExitIncomplete;
                verdict.Text += ": move that file away and run the command again to finish it";
            } else {
                verdict.Code = kExitJobFileError;
            }
            break;
        case EndOutcome::TmpTooShort:
            verdict.EventLines.push_back("end tmp-too-short " + OneLine(end.Message));
            verdict.Code = kExitJobFileError;
            verdict.Text = OneLine(end.Message);
            break;
        case EndOutcome::ChecksumFailed: {
            std::string message = end.Message;
            // The command names the job by its file name, which --recheck takes as well as a
            // section: for /data/disk.img it says "--recheck disk.img".
            if (end.Recheckable)
                message +=
                    " To find the blocks that the sources do not back and copy them again, run "
                    "\"tavrel-copy --recheck " +
                    FileNamePart(facts.FinalPath) + "\", then run the command again.";
            verdict.EventLines.push_back("end checksum-failed " + OneLine(message));
            verdict.Code = kExitChecksum;
            verdict.Text = OneLine(message);
            break;
        }
        case EndOutcome::NotStarted:
            verdict.EventLines.push_back("end not-started");
            verdict.Code = kExitRefused;
            verdict.Text = "No run was set up.";
            break;
    }
    // A complete job keeps 0 after a note that did not stop it (a worker
    // without a read buffer while the others finished).
    const bool failed = !end.EraseError.empty() || (!end.RunError.empty() && !end.NoSourceLeft &&
                                                    end.Outcome != EndOutcome::Complete);
    // Raises the code to 3 for an error that the chosen outcome did not count. A run that ran out
    // of sources has code 1, but with an EraseError as well it ends with 3. Code 4 is kept, since
    // the failed checksum tells the caller more.
    if (verdict.Code != kExitJobFileError && verdict.Code != kExitChecksum && failed)
        verdict.Code = kExitJobFileError;
    return verdict;
}

// Only a recheck that went through all its steps gets past the switch. The digest is the job's
// checksum, if it has one, and only adds advice to the text.
Verdict RecheckVerdict(const RecheckResult& result, const std::optional<JobDigest>& digest) {
    switch (result.What) {
        case RecheckResult::Outcome::Refused:
            return RefusedVerdict(result.Text);
        case RecheckResult::Outcome::Stopped:
            return {kExitIncomplete, {"end recheck-stopped"}, OneLine(result.Text)};
        case RecheckResult::Outcome::Checked:
            break;
    }
    // The advice needs a clean sweep: with 40 blocks checked, none dropped, none unread and no
    // source unanswered it is added. A single unread block holds it back, because that block could
    // be the one that spoils the checksum.
    std::string text = result.Text;
    // Every block read back: a checksum that the file misses is missed by
    // the sources too, and another recheck would find the same.
    if (digest && result.Dropped == 0 && result.BlocksUnread == 0 && result.Unanswered.empty())
        text += " If the file does not match " + DescribeDigest(*digest) +
                ", the sources do not match it either, so another recheck cannot help: the "
                "checksum may be for another version of the file. Give the right one with " +
                (digest->Kind == DigestKind::Sha512 ? "--sha512" : "--sha256") +
                " HEX, or delete the job.";
    // Dropped blocks do not make the recheck a failure: "recheck checked=40 dropped=2 unread=0"
    // still exits with 0, and scripts have to read the counts to learn of them.
    return {kExitCompleted,
            {"recheck checked=" + std::to_string(result.BlocksChecked) + " dropped=" +
                 std::to_string(result.Dropped) + " unread=" + std::to_string(result.BlocksUnread),
             "end recheck " + OneLine(text)},
            OneLine(text)};
}

}  // namespace tavrel::cli
