// The signals that end a run. SIGINT: the first cancels as the Cancel button
// does, the second quits at once as "Quit anyway" does. SIGHUP (the terminal
// closed) and SIGTERM quit at once. Every other signal whose default action
// ends the process quits as those do, and then ends the process by that
// signal, as its default would. One thread takes the signals (from a signalfd); every
// other thread has them blocked. A signal ignored when the program started
// (nohup) stays ignored.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrel::cli {

class StopSignals {
public:
    // Call before any other thread exists, so that every thread inherits the
    // blocked signals.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // How many stop signals have come so far; a quit (a second SIGINT,
    // SIGHUP, SIGTERM) counts as at least 2.
    int Count() const { return count_.load(); }
    // Called on the signal thread after each stop signal (to wake the run's
    // loop, which then cancels or quits). While one is set, a quit is left
    // to that loop for a few seconds; without one it ends the process on the
    // signal thread at once.
    void OnSignal(std::function<void()> wake);
    // While the run is being set up (a source's open may hang on a dead
    // share), nobody else can act on a quit: it ends the process there and
    // then.
    void SetStarting(bool starting) { starting_.store(starting); }
    // What a quit says on stderr, for what is under way; a string that
    // lives as long as the program.
    void SetQuitText(const char* text) { quitText_.store(text); }

    // The signal that the process must end by, once the run's loop has
    // quit (a signal other than SIGINT, SIGHUP and SIGTERM), or 0.
    int EndSignal() const { return endSignal_.load(); }
    // Ends the process after a quit, the data folder let go of: by the end
    // signal if one came, else with `code`. The caller gets either at once.
    [[noreturn]] void EndProcess(int code);

private:
    void Loop();

    std::atomic<int> count_{0};
    std::atomic<bool> starting_{false};
    std::atomic<int> endSignal_{0};
    std::atomic<const char*> quitText_{
        "tavrel-copy: quit at once; every finished block is recorded\n"};
    std::mutex wakeLock_;  // guards wake_
    std::function<void()> wake_;
    int signalFd_ = -1;
    int closeFd_ = -1;  // an eventfd: the destructor ends the loop with it
    std::thread thread_;
};

}  // namespace tavrel::cli
