// Shares mounted on demand, as far as they can be checked without a server:
// the bounded question to the desktop (a stalled one is left behind), and
// a desktop without gvfs, which can mount nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "BoundedCall.h"
#include "ShareMount.h"
#include "SourceAddress.h"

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

class CountingPrompt : public LoginPrompt {
public:
    LoginAnswer AskLogin(const LoginQuestion&) override {
        ++Asked;
        return {};
    }
    int Asked = 0;
};

TEST(ShareMountTest, WithoutTheDesktopsVfsNothingMountsAndNobodyIsAsked) {
    // The tests run with no session bus: GIO falls back to its local VFS.
    CountingPrompt prompt;
    AddressOptions options;
    options.LookupWait = 30s;
    options.Mount = true;
    options.Prompt = &prompt;
    for (const char* address : {"smb://nas.invalid/share/disk.img", "sftp://nas.invalid/disk.img"}) {
        SCOPED_TRACE(address);
        const SourceAddress resolved = ResolveSourceAddress(address, options);
        EXPECT_TRUE(resolved.WasAddress);
        EXPECT_EQ(resolved.Path, "");
        EXPECT_NE(resolved.Problem.find(std::string("No mounted share serves ") + address +
                                        ", and the desktop cannot mount it here"),
                  std::string::npos)
            << resolved.Problem;
    }
    EXPECT_EQ(prompt.Asked, 0);
    // Paths and file addresses never reach the desktop.
    EXPECT_EQ(ResolveSourceAddress("file:///tmp/a.img", options).Path, "/tmp/a.img");
    EXPECT_FALSE(NamesShare("file:///tmp/a.img"));
    EXPECT_FALSE(NamesShare("/tmp/smb://x"));
    EXPECT_TRUE(NamesShare("SMB://nas/share/a.img"));
}

}  // namespace
}  // namespace tavrel
