// Sources as people name them: paths (also with ":" in them, as mounted
// shares' folders have), file:// URIs, and shares' addresses, which only a
// mount of the desktop's VFS can turn into paths (none is mounted here).
#include <gtest/gtest.h>

#include <string>

#include "SourceAddress.h"

namespace tavrel {
namespace {

TEST(SourceAddressTest, PathsStayAndAddressesResolveOrSayWhyNot) {
    const struct {
        std::string Text;
        std::string Path;     // expected when Problem is empty
        std::string Problem;  // a part of the expected problem
        bool Address;
    } cases[] = {
        {"/run/user/1000/gvfs/smb-share:server=nas,share=x/disk.img",
         "/run/user/1000/gvfs/smb-share:server=nas,share=x/disk.img", "", false},
        // Relative, with a colon: still a path, never the scheme "smb-share".
        {"smb-share:server=nas,share=x/disk.img", "smb-share:server=nas,share=x/disk.img", "",
         false},
        {"c:/disk.img", "c:/disk.img", "", false},
        {"1x://disk.img", "1x://disk.img", "", false},
        {"file:///tmp/%C3%A9t%C3%A9%20x%25.img", "/tmp/\xC3\xA9t\xC3\xA9 x%.img", "", true},
        {"FILE:///tmp/a.img", "/tmp/a.img", "", true},
        {"file://localhost/tmp/a.img", "/tmp/a.img", "", true},
        {"file://elsewhere.invalid/tmp/a.img", "",
         "names a file on the computer elsewhere.invalid, not on this one", true},
        {"file:///tmp/a%2Fb.img", "", "is not a file address that can be read", true},
        {"file:///tmp/a%00b.img", "", "is not a file address that can be read", true},
        {"smb://nas.invalid/share/disk.img", "",
         "No mounted share serves smb://nas.invalid/share/disk.img: open the share in the file "
         "manager first, then try again",
         true},
        {"sftp://user@nas.invalid/home/user/disk.img", "", "No mounted share serves", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const SourceAddress resolved = ResolveSourceAddress(c.Text);
        EXPECT_EQ(resolved.WasAddress, c.Address);
        if (c.Problem.empty()) {
            EXPECT_EQ(resolved.Problem, "");
            EXPECT_EQ(resolved.Path, c.Path);
        } else {
            EXPECT_NE(resolved.Problem.find(c.Problem), std::string::npos) << resolved.Problem;
        }
    }
}

}  // namespace
}  // namespace tavrel
