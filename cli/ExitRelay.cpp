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

// The signals that the relay passes on.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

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

[[noreturn]] void DieLike(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void Relay(int fromProgram) {
    struct sigaction action {};
    action.sa_sigaction = ForwardSignal;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the read below looks again
    sigemptyset(&action.sa_mask);
    for (const int signal : kForwarded) ::sigaction(signal, &action, nullptr);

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
        ::_exit(code);
    }
    // No code: the program died before it could tell (a kill, a crash).
    while (::waitpid(programPid, &status, 0) < 0 && errno == EINTR) {
    }
    DieLike(status);
}

}  // namespace

void StartExitRelay() {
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

void ReportExitCode(int code) {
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
    const unsigned char byte = static_cast<unsigned char>(code);
    ssize_t written = 0;
    do {
        written = ::write(codeFd, &byte, 1);
    } while (written < 0 && errno == EINTR);
}

}  // namespace tavrel::cli
