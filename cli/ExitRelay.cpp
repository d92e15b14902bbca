#include "ExitRelay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tavrel::cli {

namespace {

// Set once before any thread starts, read only afterwards.
pid_t relayPid = 0;      // in the program: the relay's id; 0 when unrelayed
int codeFd = -1;         // in the program: where the exit code goes
pid_t programPid = 0;    // in the relay: the program's id
std::atomic<bool> reported{false};

// What the relay reads for a program that ends by a signal: this plus the
// signal's number (exit codes stay below it).
constexpr int kSignalEnd = 128;

extern "C" void ForwardSignal(int signal, siginfo_t* info, void*) {
    // A terminal's Ctrl-C (and its hang-up) goes to the whole foreground
    // group, the program included: passing it on would count it twice.
    if (info != nullptr && info->si_code == SI_KERNEL) return;
    const int saved = errno;
    ::kill(programPid, signal);
    errno = saved;
}

void SleepMs(long ms) {
    timespec pause{0, ms * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void DieOf(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
}

[[noreturn]] void DieLike(int status) {
    if (WIFSIGNALED(status)) DieOf(WTERMSIG(status));
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Whether the default action of `signal` ends the process; the faults that
// the program's own code raises are left to their default.
bool EndsTheProcess(int signal) {
    switch (signal) {
        case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
        case SIGCONT: case SIGCHLD: case SIGURG: case SIGWINCH:
        case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS:
        case SIGABRT:
            return false;
        default:
            return true;
    }
}

[[noreturn]] void Relay(int fromProgram) {
    struct sigaction action {};
    action.sa_sigaction = ForwardSignal;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the read below looks again
    sigemptyset(&action.sa_mask);
    const sigset_t forwarded = EndingSignals();
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
        if (sigismember(&forwarded, signal) == 1) ::sigaction(signal, &action, nullptr);

    unsigned char code = 0;
    ssize_t got = 0;
    do {
        got = ::read(fromProgram, &code, 1);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    if (got == 1) {
        // The program has let go of everything and is ending. It normally
        // ends at once; one with a thread stuck on a hung share ends when
        // the share answers, without its caller.
        for (int waited = 0; waited < 100; ++waited) {
            const pid_t ended = ::waitpid(programPid, &status, WNOHANG);
            if (ended == programPid || (ended < 0 && errno != EINTR)) break;
            SleepMs(10);
        }
        if (code > kSignalEnd) DieOf(code - kSignalEnd);
        ::_exit(code);
    }
    // No code: the program died before it could tell (a kill, a crash).
    while (::waitpid(programPid, &status, 0) < 0 && errno == EINTR) {
    }
    DieLike(status);
}

}  // namespace

sigset_t EndingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        // The realtime signals that the C library keeps for itself.
        if (signal > SIGSYS && signal < SIGRTMIN) continue;
        if (!EndsTheProcess(signal)) continue;
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, signal);
    }
    return signals;
}

void StartExitRelay() {
    // No run ends because its output is gone (a closed pipe on stdout): the
    // job goes on, unwatched. Set here, so that the relay ignores it too.
    ::signal(SIGPIPE, SIG_IGN);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    const pid_t relay = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return;
    }
    if (program > 0) {
        ::close(pipeFds[1]);
        programPid = program;
        Relay(pipeFds[0]);
    }
    ::close(pipeFds[0]);
    // A relay killed outright (SIGKILL, which it cannot pass on) takes the
    // program with it, as a kill of a single process would.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != relay) ::_exit(1);  // the relay died before the line above
    relayPid = relay;
    codeFd = pipeFds[1];
}

pid_t CallerProcessId() {
    return relayPid != 0 ? relayPid : ::getpid();
}

namespace {

void Report(unsigned char byte) {
    if (reported.exchange(true)) return;
    // Only plain calls: another thread may hold the stdio locks and be stuck
    // in a read for good. What the program printed through stdio has been
    // flushed by whoever printed it (the console flushes every line).
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    if (codeFd < 0) return;
    ssize_t written = 0;
    do {
        written = ::write(codeFd, &byte, 1);
    } while (written < 0 && errno == EINTR);
}

}  // namespace

void ReportExitCode(int code) {
    Report(static_cast<unsigned char>(code));
}

void ReportSignalEnd(int signal) {
    Report(static_cast<unsigned char>(kSignalEnd + signal));
}

}  // namespace tavrel::cli
