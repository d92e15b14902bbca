#include "StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ExitCodes.h"
#include "ExitRelay.h"
#include "QuitRelease.h"

namespace tavrel::cli {

namespace {

// How long a quit handed to the run's loop may take before the signal thread
// ends the process itself: the loop gives the workers half a second, and the
// .tmp's lock up to two.
constexpr int kLoopQuitMs = 5000;

void Say(const char* text) {
    // Plain write(2): the main thread may hold the console's lock, or hang
    // in an open on a dead share.
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, text, std::char_traits<char>::length(text));
}

[[noreturn]] void QuitNow(const char* why) {
    // The job file and the data folder first: a thread stuck on a dead
    // share keeps the ended process, and its descriptors, alive.
    ReleaseForQuit();
    Say(why);
    ReportExitCode(kExitIncomplete);
    std::_Exit(kExitIncomplete);
}

// A signal whose default ends the process: the same end, once the data
// folder is let go of and the caller told.
[[noreturn]] void DieOf(int signal) {
    ReleaseForQuit();
    const std::string text = std::string("tavrel-copy: ended by SIG") +
                             (::sigabbrev_np(signal) ? ::sigabbrev_np(signal) : "?") +
                             "; every finished block is recorded\n";
    Say(text.c_str());
    ReportSignalEnd(signal);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

bool IsQuit(int signal) {
    return signal == SIGHUP || signal == SIGTERM;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t signals = EndingSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    closeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
}

StopSignals::~StopSignals() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(closeFd_, &one, sizeof one);
    thread_.join();
    ::close(signalFd_);
    ::close(closeFd_);
}

void StopSignals::EndProcess(int code) {
    if (const int signal = endSignal_.load(); signal != 0) DieOf(signal);
    ReportExitCode(code);
    std::_Exit(code);
}

void StopSignals::OnSignal(std::function<void()> wake) {
    std::lock_guard lock(wakeLock_);
    wake_ = std::move(wake);
}

void StopSignals::Loop() {
    // Set while a quit is left to the run's loop: when it must be over.
    int quitLeftMs = -1;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, quitLeftMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // The loop did not end the run in time.
            if (endSignal_.load() != 0) DieOf(endSignal_.load());
            QuitNow(quitText_.load());
        }
        if (fds[1].revents != 0) return;
        if (ready < 0 || fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        const bool ending = signal != SIGINT && !IsQuit(signal);
        // The first ending signal is the one the process ends by.
        int none = 0;
        if (ending) endSignal_.compare_exchange_strong(none, signal);
        int count = count_.fetch_add(1) + 1;
        if (signal != SIGINT && count < 2) {
            count_.store(2);
            count = 2;
        }
        std::lock_guard lock(wakeLock_);
        const bool watched = static_cast<bool>(wake_);
        // Nobody else acts on a quit, or this is the third signal: here and
        // now, letting go of the data folder first.
        if (count >= 2 && (starting_.load() || !watched || count >= 3)) {
            if (endSignal_.load() != 0) DieOf(endSignal_.load());
            QuitNow(quitText_.load());
        }
        if (watched) wake_();
        if (count >= 2) quitLeftMs = kLoopQuitMs;
    }
}

}  // namespace tavrel::cli
