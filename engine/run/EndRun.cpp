#include "EndRun.h"

#include <cstring>
#include <utility>

#include "FileLayer.h"
#include "JobFile.h"
#include "KeepSourceTimes.h"
#include "KeepTimes.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunWorkers.h"
#include "SourceCheck.h"
#include "SumFiles.h"
#include "TmpWatch.h"
#include "PathParts.h"

namespace tavrel {

namespace {

std::string RenameFailure(const std::string& tmpPath, const std::string& finalPath, int err) {
    if (err == EEXIST)
        return "The file \"" + finalPath + "\" is in the way: the assembled file stays in \"" +
               tmpPath + "\".";
    return "Cannot rename \"" + tmpPath + "\" to \"" + finalPath + "\": " + std::strerror(err) +
           ".";
}

// Whether the whole .tmp matches the run's checksum; the sentence that says
// why not otherwise. `recheckable`: the file was read whole and differs, so
// some recorded blocks hold other bytes than the sources.
std::string ChecksumProblem(RunChecks& checks, const PrefixHasher::Result& hashed,
                            const std::string& tmpPath, int64_t totalSize, bool sourcesBackAll,
                            std::optional<JobDigest>& verified, bool& recheckable) {
    std::optional<JobDigest> digest;
    std::string conflict;
    {
        std::lock_guard checksLock(checks.ChecksLock);
        digest = checks.Digest;
        conflict = checks.LateConflict;
    }
    const std::string keeps =
        " The file keeps its temporary name \"" + tmpPath + "\" and the job stays saved.";
    if (!conflict.empty()) return conflict + keeps;
    if (!digest) return {};
    std::string hex = hashed.Hex.value_or(std::string());
    std::string error = hashed.Error;
    if (hex.empty()) hex = HashFile(tmpPath, totalSize, digest->Kind, error);
    if (hex.empty()) return error + "." + keeps;
    if (hex != digest->Hex) {
        std::string text = "The assembled file does not match " + DescribeDigest(*digest) +
                           ": its checksum is " + hex + ", not " + digest->Hex + ".";
        // Two sources agreed on every block: a recheck would find nothing.
        recheckable = !sourcesBackAll;
        if (sourcesBackAll) text += " " + SourcesDifferFromDigestText(*digest);
        return text + keeps;
    }
    verified = digest;
    return {};
}

}  // namespace

EndResult EndRun(RunState& run) {
    EndResult result;
    try {
        // Every worker has counted out; collect their threads.
        if (run.Threads) run.Threads->JoinAll();
        run.BlockQueue.Clear();
        // The hash waits for the tail only when every block is in.
        const std::shared_ptr<RunChecks> checks = std::move(run.Checks);
        const bool whole = run.TotalSize > 0 && run.DoneBytes.load() == run.TotalSize;
        PrefixHasher::Result hashed;
        if (checks) {
            hashed = checks->Hash.Finish(whole && run.TargetPath.has_value());
            std::lock_guard checksLock(checks->ChecksLock);
            result.Notes = checks->Notes;
        }
        {
            std::lock_guard queueLock(run.QueueLock);
            result.RunError = run.RunError;
            run.RunError.clear();
            result.NoSourceLeft = TakeNoSourceLeft(run);
            result.VoteReport = run.Votes.TakeReport();
        }
        if (!run.TargetPath) return result;  // NotStarted: nothing was set up for this tick

        const std::string finalPath = *run.TargetPath;
        const std::string tmpPath = TmpPathOf(finalPath);
        run.TargetPath.reset();
        FileLayer& files = run.Files ? *run.Files : DefaultFileLayer();
        // The .tmp's permission bits as Go found or made it.
        const uint32_t tmpMode = (run.Tmp.Pinned.Mode & kKeptModeBits) != 0
                                     ? run.Tmp.Pinned.Mode
                                     : 0644u;
        const TmpAtEnd tmp = EndTmpWatch(run, files, tmpPath);
        result.RecordsDropped = tmp.Lost;
        if (tmp.WrittenOutside) {
            // What was hashed as the file grew may have been written over
            // since: the checksum reads the file from the disk.
            hashed.Hex.reset();
            result.Notes.push_back(tmp.Note);
        }
        const bool complete = run.TotalSize > 0 && run.DoneBytes.load() == run.TotalSize;
        if (!tmp.Why.empty() && complete) {
            result.Outcome = EndOutcome::TmpTooShort;
            result.Message = tmp.Why + ".";
            return result;
        }
        if (!complete || tmp.Lost) {
            if (result.RunError.empty()) result.RunError = tmp.Why;
            result.Outcome = EndOutcome::Incomplete;
            return result;
        }

        // Blocks of an earlier, longer file may lie past the end.
        int64_t found = 0;
        int err = files.CutTo(tmpPath, run.TotalSize, found);
        if (err == kFileTooShort) {
            result.Outcome = EndOutcome::TmpTooShort;
            result.Message = "The temporary file \"" + tmpPath + "\" holds only " +
                             std::to_string(found) + " of " + std::to_string(run.TotalSize) +
                             " bytes: something outside Tavrel cut it short. The job stays "
                             "saved; press Go to copy the missing blocks again.";
            return result;
        }
        if (err != 0) {
            result.Outcome = EndOutcome::RenameFailed;
            result.Message =
                "Cannot cut \"" + tmpPath + "\" to its size: " + std::strerror(err) + ".";
            return result;
        }
        if (checks) {
            const std::string problem =
                ChecksumProblem(*checks, hashed, tmpPath, run.TotalSize,
                                run.CompareSources && run.ResumedBytes == 0, result.Verified,
                                result.Recheckable);
            if (!problem.empty()) {
                result.Outcome = EndOutcome::ChecksumFailed;
                result.Message = problem;
                return result;
            }
        }
        // Every byte is on the disk: the times go on last, since a write
        // would move them.
        if (std::string note =
                KeepSourceTimes(files, tmpPath, finalPath, std::exchange(run.SourceFacts, {}));
            !note.empty())
            result.Notes.push_back(std::move(note));
        // Every record on the disk before the file takes its name: the
        // records of the last tick are synced only with the next one, and a
        // power cut after the rename must not leave the file in place with
        // records missing, which no later run could tell from a file in the way.
        run.Jobs->UpdateFile();
        err = files.RenameNoReplace(tmpPath, finalPath);
        if (err != 0) {
            GiveBackTmpMode(files, tmpPath, tmpMode);
            result.Outcome = EndOutcome::RenameFailed;
            result.Message = RenameFailure(tmpPath, finalPath, err);
            return result;
        }
        result.Outcome = EndOutcome::Complete;
        try {
            run.Jobs->EraseSection(run.RunSection);
        } catch (const std::exception& error) {
            result.EraseError = error.what();
        }
    } catch (const std::exception& error) {
        // Nothing may escape the end of a run; report it where the window looks.
        run.TargetPath.reset();
        UnpinTmp(run.Files ? *run.Files : DefaultFileLayer(), run.Tmp);
        run.BlockQueue.Clear();
        run.Checks.reset();
        if (result.Outcome == EndOutcome::NotStarted) result.Outcome = EndOutcome::Incomplete;
        result.EraseError = error.what();
    }
    return result;
}

}  // namespace tavrel
