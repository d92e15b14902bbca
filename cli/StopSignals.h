// SIGINT and SIGTERM during a run: the first cancels as the Cancel button
// does, the second quits at once as "Quit anyway" does. One thread takes
// the signals; every other thread has them blocked.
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

    // How many stop signals have come so far.
    int Count() const { return count_.load(); }
    // Called on the signal thread after each signal (to wake the run's loop).
    void OnSignal(std::function<void()> wake);
    // While the run is being set up (a source's open may hang on a dead
    // share), nobody else can act on a second signal: it ends the process
    // there and then.
    void SetStarting(bool starting) { starting_.store(starting); }
    // What a quit says on stderr, for what is under way; a string that
    // lives as long as the program.
    void SetQuitText(const char* text) { quitText_.store(text); }

private:
    void Loop();

    std::atomic<int> count_{0};
    std::atomic<bool> starting_{false};
    std::atomic<bool> closing_{false};
    std::atomic<const char*> quitText_{
        "tavrel-copy: quit at once; every finished block is recorded\n"};
    std::mutex wakeLock_;  // guards wake_
    std::function<void()> wake_;
    std::thread thread_;
};

}  // namespace tavrel::cli
