// The monitor's figures: pure functions of the counters.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

struct RunStatus {
    int64_t Speed = 0;      // bytes per second in this run
    std::string SpeedText;  // "<kB/s> Kbps"
    std::string SizeText;   // "Size: <done kB> of <total kB> kbytes"
    std::string TimeText;   // "<elapsed>  " then "<left>  " when Speed > 0
    int32_t Percent = 0;
};

// Requires elapsedMs > 0 and totalSize > 0.
RunStatus ComputeRunStatus(int64_t sessionBytes, int64_t doneBytes, int64_t resumedBytes,
                           int64_t totalSize, uint64_t elapsedMs);

// "h:m:s" with unpadded fields; hours are not limited to 24.
std::string FormatHms(uint32_t seconds);

}  // namespace tavrel
