#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ExitCodes.h"
#include "ExitRelay.h"
#include "QuitRelease.h"

namespace tavrel::cli {

namespace {

// SIGUSR1 only ends the signal thread (from the destructor).
sigset_t HandledSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

[[noreturn]] void QuitNow(const char* why) {
    // The job file and the data folder first: a thread stuck on a dead
    // share keeps the ended process, and its descriptors, alive.
    ReleaseForQuit();
    // Plain write(2): the main thread may hold the console's lock, or hang
    // in an open on a dead share.
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, why, std::char_traits<char>::length(why));
    ReportExitCode(kExitIncomplete);
    std::_Exit(kExitIncomplete);
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t signals = HandledSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    thread_ = std::thread([this] { Loop(); });
}

StopSignals::~StopSignals() {
    closing_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

void StopSignals::OnSignal(std::function<void()> wake) {
    std::lock_guard lock(wakeLock_);
    wake_ = std::move(wake);
}

void StopSignals::Loop() {
    const sigset_t signals = HandledSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            if (closing_.load()) return;
            continue;  // from outside: not ours to act on
        }
        const int count = count_.fetch_add(1) + 1;
        if ((count == 2 && starting_.load()) || count >= 3)
            QuitNow(quitText_.load());
        std::lock_guard lock(wakeLock_);
        if (wake_) wake_();
    }
}

}  // namespace tavrel::cli
