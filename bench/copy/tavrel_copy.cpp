// Headless driver: one run of a job through the engine, exactly as Go, the
// monitor's ticks and the end of the run would do it in the window.
//
//   tavrel_copy --data DIR --block-kb N --pause-ms N [--section Job_N] SOURCE...
//
// Prints every row text, one line per tick and the end. Exit status: 0
// complete, 1 not complete (cancelled, rename failed), 2 refused, 3 job file
// error. SIGINT and SIGTERM cancel as the Cancel button does.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "CurrentJob.h"
#include "EndRun.h"
#include "JobFile.h"
#include "PathParts.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "RunTick.h"
#include "StartRun.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

std::mutex printLock;  // one line at a time, from any thread

// Text, newline and flush happen under one lock, so lines from the row callbacks and the main loop
// can't mix, and each reaches a pipe's reader at once.
void PrintLine(const std::string& line) {
    std::lock_guard lock(printLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class QuietObserver : public StartObserver {
public:
    void ShowStatus(const std::string& text) override { PrintLine("status " + text); }
    void ShowProgress(int) override {}
};

// Exits with 2, the same status as a refused run. Being noreturn, it lets callers carry on below
// the call as if the check had passed.
[[noreturn]] void Usage(const char* message) {
    std::fprintf(stderr,
                 "tavrel_copy: %s\nusage: tavrel_copy --data DIR --block-kb N --pause-ms N "
                 "[--section Job_N] SOURCE...\n",
                 message);
    std::exit(2);
}

// strtol reports overflow only through errno, so errno is cleared first. An end pointer still at
// the start rejects "", one that stops early rejects "64k", and the range check comes before the
// cast, which could otherwise change a value wider than 32 bits.
int32_t ParseInt(const char* text, const char* what) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        Usage((std::string("bad number for ") + what).c_str());
    return static_cast<int32_t>(value);
}

struct Options {
    std::string DataDir;
    int32_t BlockKb = 1024;
    int32_t PauseMs = 5000;
    std::string Section;
    std::vector<std::string> Sources;
};

Options ParseOptions(int argc, char** argv) {
    Options options;
    bool haveData = false, haveBlock = false, havePause = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves the outer loop's own index: for "--data /d" at i = 1 it returns argv[2] and leaves
        // i at 2, so the loop goes on at 3. The value is taken as it stands, so "--pause-ms -1"
        // parses as -1.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--data") {
            options.DataDir = value();
            haveData = true;
        } else if (arg == "--block-kb") {
            options.BlockKb = ParseInt(value(), "--block-kb");
            haveBlock = true;
        } else if (arg == "--pause-ms") {
            options.PauseMs = ParseInt(value(), "--pause-ms");
            havePause = true;
        } else if (arg == "--section") {
            options.Section = value();
        } else if (arg == "--") {
            // Takes the rest as sources, even names that begin with '-', and runs the index to the
            // end so that the outer loop stops as well.
            for (++i; i < argc; ++i) options.Sources.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to match and counts as a source.
            Usage(("unknown option " + arg).c_str());
        } else {
            options.Sources.push_back(arg);
        }
    }
    if (!haveData || !haveBlock || !havePause)
        Usage("--data, --block-kb and --pause-ms are required");
    if (options.Sources.empty()) Usage("no SOURCE given");
    return options;
}

std::string EndLine(const EndResult& end) {
    switch (end.Outcome) {
        case EndOutcome::Complete:
            return "end complete";
        case EndOutcome::Incomplete:
            return "end incomplete";
        case EndOutcome::RenameFailed:
            return "end rename-failed " + end.Message;
        case EndOutcome::TmpTooShort:
            return "end tmp-too-short " + end.Message;
        case EndOutcome::NotStarted:
            return "end not-started";
    }
    return "end";
}

void PrintTick(const RunTickResult& tick) {
    if (!tick.HasStatus) return;
    PrintLine("tick speed=\"" + tick.Status.SpeedText + "\" size=\"" + tick.Status.SizeText +
              "\" time=\"" + tick.Status.TimeText +
              "\" percent=" + std::to_string(tick.Status.Percent));
}

}  // namespace

// The order matters: block the signals, build the input, start the run, and only then start the
// signal thread and tick until RunTick reports the end. EndRun comes after the last tick.
int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);

    // Signals are taken by one thread with sigtimedwait; every other thread
    // inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before anything that may start a thread, because a thread with these signals
    // unblocked could take one and end the process by default action. A signal that arrives during
    // StartRun stays pending until the signal thread waits for it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before run and therefore destroyed after it; the input carries only its address.
    JobFile jobs(JoinPath(options.DataDir, "tavrel.ini"));
    RunState run;
    StartInput input;
    for (size_t i = 0; i < options.Sources.size(); ++i) {
        SourceRow row;
        row.Path = options.Sources[i];
        const std::string prefix = "row " + std::to_string(i);
        // The prefix is captured by value because the loop's string is gone by the time the run
        // reports.
        row.ReportRead = [prefix](const std::string& text) { PrintLine(prefix + " read " + text); };
        row.ReportState = [prefix](const std::string& text) {
            PrintLine(prefix + " state " + text);
        };
        input.Rows.push_back(std::move(row));
    }
    input.PauseSetting = options.PauseMs;
    input.BlockSizeSetting = options.BlockKb;
    input.Jobs = &jobs;
    input.DataDir = options.DataDir;

    StartResult start;
    try {
        // The section is chosen and printed before the input is moved into StartRun; a failure in
        // either call ends with status 3.
        input.JobSection = options.Section.empty() ? ChooseCurrentJob(jobs) : options.Section;
        PrintLine("section " + input.JobSection);
        QuietObserver observer;
        start = StartRun(run, std::move(input), observer);
    } catch (const std::exception& error) {
        PrintLine(std::string("error ") + error.what());
        return 3;
    }
    // Only Started goes on. The other outcomes return before the signal thread exists, as
    // destroying a thread that was not joined would terminate the program.
    switch (start.Outcome) {
        case StartOutcome::Started:
            break;
        case StartOutcome::NothingToDo:
            PrintLine("refused no sources");
            return 2;
        case StartOutcome::SizesDiffer:
            PrintLine("refused Please use only SAME source files!");
            return 2;
        case StartOutcome::NoSize:
            PrintLine("refused no source gave a size");
            return 2;
        case StartOutcome::Refused:
            PrintLine("refused " + start.Reason);
            return 2;
        case StartOutcome::FinishedEarlier:
            PrintLine("finished-earlier " + start.Reason);
            return 0;
    }

    std::atomic<bool> runOver{false};
    std::thread signalThread([&] {
        const timespec poll{0, 100'000'000};
        while (!runOver.load()) {
            // Returns the signal's number, or -1 on timeout, so runOver is looked at about every
            // 100 ms. CancelRun runs on an ordinary thread here, not in a signal handler, and may
            // therefore take locks.
            if (sigtimedwait(&stopSignals, nullptr, &poll) > 0) CancelRun(run);
        }
    });

    // Ticks every 500 ms; the last one comes as soon as the last worker has
    // ended and counts the real time since the tick before it.
    constexpr auto kTick = std::chrono::milliseconds(500);
    auto lastTick = Clock::now();
    for (;;) {
        {
            std::unique_lock wakeLock(run.WakeLock);
            // The predicate ends the wait early once no worker is active; otherwise the wait lasts
            // until the tick is due.
            run.WakeUp.wait_until(wakeLock, lastTick + kTick, [&run] {
                return run.ActiveWorkers.load(std::memory_order_acquire) == 0;
            });
        }
        const auto now = Clock::now();
        // A regular tick counts as 500 ms. If the ticks at 500 and 1000 ms have passed and the
        // last worker ends at 1130, the final one adds 130.
        uint64_t addMs = 500;
        if (run.ActiveWorkers.load(std::memory_order_acquire) == 0) {
            // At least 1 ms, so that a run shorter than that still shows its figures.
            addMs = std::max<uint64_t>(
                1,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count()));
        }
        // Advances by the fixed step, not to now, so a late wake-up doesn't push back later ticks
        // and the schedule stays in line with the 500 ms counted for each.
        lastTick += kTick;
        const RunTickResult tick = RunTick(run, addMs);
        PrintTick(tick);
        if (tick.Ended) break;
    }

    const EndResult end = EndRun(run);
    // Signals are still taken while EndRun works. The join must come before main returns, since
    // the thread uses run and stopSignals by reference.
    runOver.store(true);
    signalThread.join();
    if (!end.RunError.empty()) PrintLine("error " + end.RunError);
    if (!end.EraseError.empty()) PrintLine("error " + end.EraseError);
    PrintLine(EndLine(end));

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Goes to stderr, apart from the report lines on stdout.
    std::fprintf(stderr, "peak_rss_kib %ld\n", usage.ru_maxrss);
    return end.Outcome == EndOutcome::Complete ? 0 : 1;
}
