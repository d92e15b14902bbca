#include <gtest/gtest.h>

#include "RunStatus.h"

namespace tavrel {
namespace {

TEST(FormatHms, UnpaddedFieldsAndUnlimitedHours) {
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "0:0:0"},
        {59, "0:0:59"},
        {60, "0:1:0"},
        {3599, "0:59:59"},
        {3723, "1:2:3"},
        {90061, "25:1:1"},
        {4294967295u, "1193046:28:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatHms(c.seconds), c.text) << c.seconds;
}

TEST(ComputeRunStatus, Table) {
    const struct {
        int64_t session, done, resumed, total;
        uint64_t elapsedMs;
        int64_t speed;
        const char *speedText, *sizeText, *timeText;
        int32_t percent;
    } cases[] = {
        // The worked example: 4194304 bytes left at 524288 bytes per second.
        {5242880, 6291456, 1048576, 10485760, 10000, 524288, "512 Kbps",
         "Size: 6144 of 10240 kbytes", "0:0:10  0:0:8  ", 60},
        // First tick, nothing copied yet: no time left part.
        {0, 0, 0, 10485760, 500, 0, "0 Kbps", "Size: 0 of 10240 kbytes", "0:0:0  ", 0},
        // First tick: speed is twice the bytes copied.
        {1000, 1000, 0, 4000, 500, 2000, "1 Kbps", "Size: 0 of 3 kbytes", "0:0:0  0:0:1  ", 25},
        // Everything copied: the time left reads 0:0:0.
        {4096, 4096, 0, 4096, 1000, 4096, "4 Kbps", "Size: 4 of 4 kbytes", "0:0:1  0:0:0  ", 100},
        {0, 0, 0, 1, 3723500, 0, "0 Kbps", "Size: 0 of 0 kbytes", "1:2:3  ", 0},
        {0, 0, 0, 1, 90061000, 0, "0 Kbps", "Size: 0 of 0 kbytes", "25:1:1  ", 0},
        // Large files: truncated kilobytes, percent in 64 bits.
        {3000000000, 3000000000, 0, 5368709120, 1000000, 3000000, "2929 Kbps",
         "Size: 2929687 of 5242880 kbytes", "0:16:40  0:13:9  ", 55},
        // Speed truncates toward zero, kilobytes too.
        {1023, 1023, 0, 2047, 1000, 1023, "0 Kbps", "Size: 0 of 1 kbytes", "0:0:1  0:0:1  ", 49},
    };
    for (const auto& c : cases) {
        RunStatus status = ComputeRunStatus(c.session, c.done, c.resumed, c.total, c.elapsedMs);
        SCOPED_TRACE(c.sizeText);
        EXPECT_EQ(status.Speed, c.speed);
        EXPECT_EQ(status.SpeedText, c.speedText);
        EXPECT_EQ(status.SizeText, c.sizeText);
        EXPECT_EQ(status.TimeText, c.timeText);
        EXPECT_EQ(status.Percent, c.percent);
    }
}

}  // namespace
}  // namespace tavrel
