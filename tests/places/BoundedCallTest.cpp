// The bounded question to the desktop, under real threads: an answer in
// time comes back, a stalled one is left behind and lands safely later.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "BoundedCall.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedCallTest, AnAnswerInTimeComesBackAndAStalledOneIsLeftBehind) {
    const BoundedAnswer quick = AskWithin([] { return std::string("/run/gvfs/x"); }, 60s);
    EXPECT_TRUE(quick.InTime);
    EXPECT_EQ(quick.Value, "/run/gvfs/x");

    // The question answers only once the caller has given up on it: a wait
    // without its bound never returns (and the test times out).
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();
    const BoundedAnswer stalled = AskWithin(
        [released] {
            released.wait();
            return std::string("/too/late");
        },
        100ms, [ended] { ended->set_value(); });
    EXPECT_FALSE(stalled.InTime);
    EXPECT_EQ(stalled.Value, "");
    // The late answer lands in the shared state, not in freed memory.
    release->set_value();
    ASSERT_EQ(threadEnded.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace tavrel
