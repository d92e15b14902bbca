// The second stop signal while something is being set up or checked ends
// the process there and then, saying what was under way; so does any other
// signal that ends a process, after letting go of the data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "QuitRelease.h"
#include "StopSignals.h"

namespace tavrel::cli {
namespace {

// In a child: two signals, each taken before the next is sent (signals of
// one kind do not queue), then a wait that only a quit ends.
void SecondSignalIn(const char* quitText) {
    StopSignals signals;
    if (quitText) signals.SetQuitText(quitText);
    signals.SetStarting(true);
    for (int sent = 1; sent <= 2; ++sent) {
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 6000 && signals.Count() < sent; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(StopSignalsTest, TheSecondSignalQuitsSayingWhatWasUnderWay) {
    EXPECT_EXIT(SecondSignalIn(nullptr), ::testing::ExitedWithCode(1),
                "quit at once; every finished block is recorded");
    EXPECT_EXIT(SecondSignalIn("tavrel-copy: quit at once; the check is stopped\n"),
                ::testing::ExitedWithCode(1), "quit at once; the check is stopped");
}

// In a child: one signal from outside while nothing watches the run; what a
// quit lets go of says so on stderr.
void OneSignalIn(int signal) {
    StopSignals signals;
    RegisterQuitRelease([] {
        const char text[] = "let go of the data folder\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    });
    ::kill(::getpid(), signal);
    std::this_thread::sleep_for(std::chrono::seconds(120));
}

// SIGHUP and SIGTERM quit; every other signal that ends a process lets go
// of the data folder first, then ends the process by that same signal.
TEST(StopSignalsTest, SignalsThatEndTheProcessLetGoOfTheDataFolderFirst) {
    for (const int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(OneSignalIn(signal), ::testing::ExitedWithCode(1),
                    "let go of the data folder\n.*quit at once");
    }
    for (const int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,
                             SIGRTMIN + 3}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(OneSignalIn(signal), ::testing::KilledBySignal(signal),
                    "let go of the data folder\n.*ended by SIG");
    }
}

}  // namespace
}  // namespace tavrel::cli
