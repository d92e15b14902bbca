#include "RunJob.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "Console.h"
#include "EndRun.h"
#include "ExitRelay.h"
#include "Outcomes.h"
#include "PauseCancel.h"
#include "QuitRelease.h"
#include "QuitRun.h"
#include "Report.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunTick.h"
#include "RunView.h"
#include "ShareFileLayer.h"
#include "SourceAddress.h"
#include "StartRun.h"
#include "StopSignals.h"
#include "TickLoop.h"

namespace tavrel::cli {

namespace {

// What the run checks the file against, and the sum files it skipped.
void SayChecksum(const StartResult& start, OutputMode mode) {
    if (mode == OutputMode::Quiet) return;
    if (mode == OutputMode::Events) {
        if (start.Digest)
            PrintLine("checksum " + DigestKey(*start.Digest) + " " + OneLine(start.Digest->From));
        for (const std::string& note : start.Notes) PrintLine("note " + OneLine(note));
        return;
    }
    if (start.Digest)
        PrintError("checking the file against " + Printable(DescribeDigest(*start.Digest)));
    for (const std::string& note : start.Notes) PrintError("note: " + Printable(note));
}

}  // namespace

int RunJob(const JobRun& job, OutputMode mode, StopSignals& signals) {
    const std::unique_ptr<RunView> view = MakeRunView(mode, job.Sources);
    RunState run;
    // A share that could not be reached at the start is kept by its address:
    // its worker keeps looking for it, and mounts it once it answers.
    if (std::any_of(job.Sources.begin(), job.Sources.end(),
                    [](const std::string& source) { return NamesShare(source); }))
        run.Files = &ProcessShareFileLayer();

    StartInput input;
    for (size_t i = 0; i < job.Sources.size(); ++i) {
        SourceRow row;
        row.Path = job.Sources[i];
        row.ReportRead = [&view = *view, i](const std::string& text) { view.RowRead(i, text); };
        row.ReportState = [&view = *view, i](const std::string& text) { view.RowState(i, text); };
        row.ReportProblem = [&view = *view, i](const std::string& text) {
            view.RowProblem(i, text);
        };
        input.Rows.push_back(std::move(row));
    }
    input.PauseSetting = job.PauseMs;
    input.BlockSizeSetting = job.BlockKb;
    input.Jobs = job.Jobs;
    input.JobSection = job.Section;
    input.DataDir = job.DataDir;
    input.Digest = job.Digest;
    input.TakeChangedSumFile = job.TakeChangedSumFile;
    input.Compare = job.Compare;
    // A saved job is never erased behind the user's back: Go refuses instead.
    input.KeepSavedJob = true;

    view->Section(job.Section, job.Resumed);
    ViewObserver observer(*view);
    StartResult start;
    signals.SetStarting(true);
    try {
        start = StartRun(run, std::move(input), observer);
    } catch (const std::exception& error) {
        signals.SetStarting(false);
        view->Finish();
        return Report(StoreErrorVerdict(error.what()), mode);
    }
    signals.SetStarting(false);
    if (start.Outcome != StartOutcome::Started) {
        view->Finish();
        return Report(StartVerdict(start), mode);
    }

    SayChecksum(start, mode);

    RunFacts facts;
    facts.Section = start.Section;
    facts.FinalPath = run.TargetPath.value_or(std::string());
    facts.TotalSize = run.TotalSize;
    signals.OnSignal([&run] { WakeWorkers(run); });

    int signalsSeen = 0;
    const TickLoopEnd loop = TickUntilEnded(
        run, signals, signalsSeen,
        [&view = *view](const RunTickResult& tick) {
            if (tick.HasStatus) view.Tick(tick.Status);
        },
        [&] {
            facts.Cancelled = true;
            view->Stopping(false);
        });
    facts.Quit = loop.Quit;

    if (facts.Quit) {
        view->Stopping(true);
        if (!StopRunForClose(run, kQuitWait) || ChecksumPending(run)) {
            // A source hangs in a read, or the checksum of a finished file is
            // still being read back. Every finished block is recorded: ending
            // now is as safe as a kill (the next run checks the file), and
            // nothing may free what it still uses. The process may linger
            // until the hung read returns, so the job file, the .tmp and the
            // data folder are let go of first: the next run can start at once.
            LetGoOfRunForQuit(run);
            ReleaseForQuit();
            facts.DoneBytes = run.DoneBytes.load();
            facts.ReadInVainBytes = run.ReadInVainBytes.load();
            EndResult quit;
            quit.Outcome = EndOutcome::Incomplete;
            view->Finish();
            signals.EndProcess(Report(EndVerdict(quit, facts), mode));
        }
    }
    facts.DoneBytes = run.DoneBytes.load();
    facts.ReadInVainBytes = run.ReadInVainBytes.load();
    const EndResult end = EndRun(run);
    signals.OnSignal(nullptr);
    view->Finish();
    if (mode == OutputMode::Auto)
        for (const std::string& note : end.Notes) PrintError("note: " + Printable(note));
    return Report(EndVerdict(end, facts), mode);
}

}  // namespace tavrel::cli
