/*
 * Copies a folder job file by file on one shared RunState: each turn of the loop starts a file,
 * ticks it until it ends and closes it with EndFile before the next may start. The observers and
 * row callbacks pass what the folder and its workers say to a single RunView, which they hold by
 * reference and must not outlive. A stop lets the loop run out in its usual way, while a quit with
 * a hung worker leaves through EndProcess. Every way out finishes the view before the closing
 * report is printed.
 */
#include "RunFolder.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "Console.h"
#include "EndRun.h"
#include "FolderRun.h"
#include "Outcomes.h"
#include "PauseCancel.h"
#include "QuitRelease.h"
#include "QuitRun.h"
#include "Report.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunView.h"
#include "StopSignals.h"
#include "TickLoop.h"

namespace tavrel::cli {

namespace {

// Borrows the view, so the view must outlive the StartNextFile and EndFile calls that are handed
// this observer.
class FileLines : public FolderFileObserver {
public:
    explicit FileLines(RunView& view) : view_(view) {}
    void FileStarted(size_t number, size_t count, const std::string& relPath) override {
        view_.File(number, count, relPath);
    }
    void FileEnded(const FolderFileReport& report) override { view_.FileEnded(report); }

private:
    RunView& view_;
};

// Tallies the reports by fate, then words the tally twice, for scripts and for a person. The two
// differ on files that needed no copying: with 2 skipped and 1 already there, the event line says
// skipped=3, while the text says "2 done before, 1 already there".
Verdict FolderVerdict(const FolderRun& folder, int64_t sessionBytes, bool stopped, bool quit) {
    size_t copied = 0, skipped = 0, there = 0, notCopied = 0, pending = 0;
    for (const FolderFileReport& report : folder.Reports()) {
        switch (report.Fate) {
            case FolderFileFate::Copied: ++copied; break;
            case FolderFileFate::Skipped: ++skipped; break;
            case FolderFileFate::AlreadyThere: ++there; break;
            case FolderFileFate::NotCopied: ++notCopied; break;
            case FolderFileFate::Pending: ++pending; break;
        }
    }
    const std::string counts = "copied=" + std::to_string(copied) + " skipped=" +
                               std::to_string(skipped + there) + " not-copied=" +
                               std::to_string(notCopied) + " pending=" + std::to_string(pending) +
                               " read=" + std::to_string(sessionBytes);
    Verdict verdict;
    const std::string target = folder.TargetRoot();
    const std::string summary = std::to_string(copied) + " copied, " + std::to_string(skipped) +
                                " done before, " +
                                (there ? std::to_string(there) + " already there, " : "") +
                                std::to_string(notCopied) + " not copied";
    if (folder.AllComplete()) {
        verdict.Code = kExitCompleted;
        verdict.EventLines = {"end folder-complete " + counts};
        verdict.Text = "Completed: " + Printable(target) + " (" + summary + ")";
        return verdict;
    }
    verdict.Code = kExitIncomplete;
    if (!folder.StopError().empty()) {
        // The data folder or the job file failed: the rest would fail too.
        verdict.Code = kExitJobFileError;
        verdict.EventLines.push_back("error " + OneLine(folder.StopError()));
    }
    // The end line follows an error line too, so a script that waits for "end" gets it in both
    // cases.
    verdict.EventLines.push_back("end folder-incomplete " + counts);
    // A quit outranks a stop in the wording, since a quit is a stop as well; "Ended" is left for a
    // run that ran out by itself with files still not copied.
    verdict.Text = (folder.StopError().empty() ? "" : OneLine(folder.StopError()) + ". ") +
                   std::string(quit ? "Quit" : stopped ? "Stopped" : "Ended") + " with " +
                   summary + (pending ? ", " + std::to_string(pending) + " not reached" : "") +
                   " in " + Printable(target) + "; run the command again to copy the rest";
    return verdict;
}

// The files not copied, each with why, for a person (stderr).
void ListNotCopied(const FolderRun& folder, OutputMode mode) {
    // Quiet mode still gets this list on stderr; only the event mode does without it.
    if (mode == OutputMode::Events) return;
    for (const FolderFileReport& report : folder.Reports())
        if (report.Fate == FolderFileFate::NotCopied)
            PrintError("not copied: " + Printable(report.RelPath) + ": " + Printable(report.Why));
}

// What the listing skipped, and what each file's checks found on the way.
void SayNotes(const std::vector<std::string>& notes, OutputMode mode) {
    // Quiet mode matches neither branch, so notes are dropped there.
    for (const std::string& note : notes) {
        if (mode == OutputMode::Events)
            PrintLine("note " + OneLine(note));
        else if (mode == OutputMode::Auto)
            PrintError("note: " + Printable(note));
    }
}

}  // namespace

int RunFolderJob(const FolderJobRun& job, OutputMode mode, StopSignals& signals) {
    const std::unique_ptr<RunView> view = MakeRunView(mode, job.Rows);
    RunState run;
    FolderRun folder;

    FolderInput input;
    input.Rows = job.Rows;
    input.PauseSetting = job.PauseMs;
    input.BlockSizeSetting = job.BlockKb;
    input.Jobs = job.Jobs;
    input.JobSection = job.Section;
    input.DataDir = job.DataDir;
    input.Compare = job.Compare;

    view->Section(job.Section, job.Resumed);
    FolderBegin begin;
    signals.SetStarting(true);
    try {
        begin = folder.Begin(std::move(input));
    } catch (const std::exception& error) {
        // The starting mark has to come off on the throwing path too, or it would stay set after
        // Begin is over.
        signals.SetStarting(false);
        view->Finish();
        return Report(StoreErrorVerdict(error.what()), mode);
    }
    signals.SetStarting(false);
    if (begin.Outcome != FolderBeginOutcome::Started) {
        view->Finish();
        return Report(RefusedVerdict(begin.Reason), mode);
    }
    SayNotes(begin.Notes, mode);

    ViewObserver observer(*view);
    FileLines fileLines(*view);
    // The callbacks outlive this call and run on the workers' threads, so each keeps its own copy
    // of the row number. The view is captured as the object itself, not as the unique_ptr that
    // owns it.
    const auto makeRow = [&view = *view](size_t i, const std::string& path) {
        SourceRow row;
        row.Path = path;
        row.ReportRead = [&view, i](const std::string& text) { view.RowRead(i, text); };
        row.ReportState = [&view, i](const std::string& text) { view.RowState(i, text); };
        row.ReportProblem = [&view, i](const std::string& text) { view.RowProblem(i, text); };
        return row;
    };
    // The handler refers to the local run, so each return below first takes it off with
    // OnSignal(nullptr).
    signals.OnSignal([&run] { WakeWorkers(run); });
    // Declared outside the loop so that one count serves the ticks of all files, instead of
    // starting again at zero with each file.
    int signalsSeen = 0;
    bool quit = false;
    for (;;) {
        bool started = false;
        signals.SetStarting(true);
        try {
            // A signal between two files stops the folder before the next.
            if (signals.Count() != 0) folder.Stop();
            // Called even after Stop: a false result from here is the loop's only normal way out,
            // and it leads to the closing report.
            started = folder.StartNextFile(run, makeRow, observer, fileLines);
        } catch (const std::exception& error) {
            signals.SetStarting(false);
            signals.OnSignal(nullptr);
            view->Finish();
            ListNotCopied(folder, mode);
            return Report(StoreErrorVerdict(error.what()), mode);
        }
        signals.SetStarting(false);
        if (!started) break;
        SayNotes(folder.FileStart().Notes, mode);
        const TickLoopEnd loop = TickUntilEnded(
            run, signals, signalsSeen,
            [&](const RunTickResult& tick) {
                // HasStatus only says that it is time to redraw. What is shown comes from
                // folder.Status, which covers the whole folder, not from the tick's own status as
                // in a single job.
                if (tick.HasStatus) view->Tick(folder.Status(run));
            },
            [&] {
                folder.Stop();
                view->Stopping(false);
            });
        if (loop.Quit) {
            quit = true;
            folder.Stop();
            view->Stopping(true);
            // The checksum is asked about only once the run has stopped within the wait. If it has
            // stopped and no checksum is pending, control goes on to EndFile as after any other
            // ending, and the Stop above keeps further files from being copied.
            if (!StopRunForClose(run, kQuitWait) || ChecksumPending(run)) {
                // As a single run's quit: every finished block is recorded,
                // and the file goes on at the next run.
                LetGoOfRunForQuit(run);
                // EndFile is passed over on this path because a hung worker may still be using the
                // run. What the job holds open is released before the report, so that the next run
                // can start while this process lingers.
                ReleaseForQuit();
                view->Finish();
                ListNotCopied(folder, mode);
                // The caller gets the end now: the process may linger until
                // the hung read returns.
                signals.EndProcess(
                    Report(FolderVerdict(folder, folder.SessionBytes(run), true, true), mode));
            }
        }
        try {
            // Closes the file before the loop comes round, since the next StartNextFile uses the
            // same run.
            SayNotes(folder.EndFile(run, fileLines).Notes, mode);
        } catch (const std::exception& error) {
            signals.OnSignal(nullptr);
            view->Finish();
            return Report(StoreErrorVerdict(error.what()), mode);
        }
    }
    signals.OnSignal(nullptr);
    SayNotes(folder.EndNotes(), mode);
    view->Finish();
    ListNotCopied(folder, mode);
    // Stopped() also covers a signal that came between two files, when no tick loop was there to
    // see it.
    return Report(FolderVerdict(folder, folder.SessionBytes(run), folder.Stopped(), quit), mode);
}

}  // namespace tavrel::cli
