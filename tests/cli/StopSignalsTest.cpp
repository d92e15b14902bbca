// The second stop signal while something is being set up or checked ends
// the process there and then, saying what was under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace tavrel::cli
