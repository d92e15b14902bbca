// A copy's time compared with its source's, where the file system of the
// data folder keeps times in coarser steps than the share.
#include <gtest/gtest.h>

#include "KeepTimes.h"

namespace tavrel::test {
namespace {

TEST(KeepTimesTest, ATimeCutToACoarserStepIsTheSameTime) {
    constexpr int64_t kSource = 1600000001123456789;
    const struct {
        int64_t Target;
        bool Same;
    } cases[] = {
        {kSource, true},
        {1600000001123456700, true},  // 100 ns (NTFS, SMB)
        {1600000001123456000, true},  // a microsecond
        {1600000001120000000, true},  // 10 ms (exFAT)
        {1600000001000000000, true},  // a second (sshfs, ext3)
        {1600000000000000000, true},  // two seconds (FAT)
        {kSource + 1, false},
        {1600000001123457000, false},  // rounded up, not cut
        {1599999999000000000, false},
        {0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameModifiedTime(kSource, c.Target), c.Same) << c.Target;
    // Before 1970 the steps are cut towards the past as well.
    EXPECT_TRUE(SameModifiedTime(-1500000001, -2000000000));
    EXPECT_FALSE(SameModifiedTime(-1500000001, -1000000000));
}

}  // namespace
}  // namespace tavrel::test
