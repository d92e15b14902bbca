// Shares mounted on demand, as far as they can be checked without a server:
// a desktop without gvfs can mount nothing, and asks nobody for a login.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ShareMount.h"
#include "SourceAddress.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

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
