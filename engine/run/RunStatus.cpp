/*
 * Turns a run's byte counters and elapsed time into the speed, size, time and percent shown,
 * keeping no state between calls.
 */
#include "RunStatus.h"

namespace tavrel {

// 3725 seconds give "1:2:5".
std::string FormatHms(uint32_t seconds) {
    const uint32_t hours = seconds / 3600;
    const uint32_t minutes = (seconds % 3600) / 60;
    return std::to_string(hours) + ":" + std::to_string(minutes) + ":" +
           std::to_string(seconds % 60);
}

RunStatus ComputeRunStatus(int64_t sessionBytes, int64_t doneBytes, int64_t resumedBytes,
                           int64_t totalSize, uint64_t elapsedMs) {
    RunStatus status;
    // Signed 64-bit throughout, as a non-negative elapsed time; a wrapped
    // elapsed count of 0 must not divide by zero.
    const auto elapsed = static_cast<int64_t>(elapsedMs);
    // Multiplied before dividing to keep the fraction of a second: 1000000 bytes in 500 ms give
    // 2000000 bytes per second.
    status.Speed = elapsed > 0 ? sessionBytes * 1000 / elapsed : 0;
    status.SpeedText = std::to_string(status.Speed / 1024) + " Kbps";
    status.SizeText = "Size: " + std::to_string(doneBytes / 1024) + " of " +
                      std::to_string(totalSize / 1024) + " kbytes";
    status.TimeText = FormatHms(static_cast<uint32_t>(elapsedMs / 1000)) + "  ";
    if (status.Speed != 0) {
        // Resumed bytes count as done but not towards the speed. With 10000000 in total, 2000000
        // from this session, 3000000 resumed and a speed of 1000000, 5 seconds are left.
        const int64_t bytesLeft = totalSize - sessionBytes - resumedBytes;
        const auto secondsLeft =
            static_cast<uint32_t>(static_cast<uint64_t>(bytesLeft / status.Speed));
        status.TimeText += FormatHms(secondsLeft) + "  ";
    }
    // Whole percents, rounded down: 2 of 3 bytes give 66.
    status.Percent = totalSize > 0 ? static_cast<int32_t>(static_cast<uint32_t>(
                                         static_cast<uint64_t>(100 * doneBytes / totalSize)))
                                   : 0;
    return status;
}

}  // namespace tavrel
