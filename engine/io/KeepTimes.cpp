/*
 * Gives an open copy its source's mode and time, and compares stored times while allowing for file
 * systems that round them down.
 */
#include "KeepTimes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel {

int SetModeAndTime(int fd, uint32_t mode, std::optional<int64_t> modifiedNs) {
    if (::fchmod(fd, static_cast<mode_t>(mode & kKeptModeBits)) != 0) return errno;
    if (modifiedNs) {
        // Floor division: a time before 1970 still has its nanoseconds in 0..1e9.
        int64_t seconds = *modifiedNs / 1000000000;
        int64_t nanos = *modifiedNs % 1000000000;
        // For -1 ns the division gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
        if (nanos < 0) {
            nanos += 1000000000;
            --seconds;
        }
        struct timespec times[2] {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(seconds);
        times[1].tv_nsec = static_cast<long>(nanos);
        if (::futimens(fd, times) != 0) return errno;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

bool SameModifiedTime(int64_t sourceNs, int64_t targetNs) {
    if (sourceNs == targetNs) return true;
    for (const int64_t step : {100LL, 1000LL, 10000000LL, 1000000000LL, 2000000000LL}) {
        // With the 1000 ns step, 1234567890 is cut to 1234567000; a negative time needs the extra
        // step to round down, so -1 becomes -1000.
        int64_t cut = sourceNs - sourceNs % step;
        if (sourceNs % step < 0) cut -= step;
        if (cut == targetNs) return true;
    }
    return false;
}

}  // namespace tavrel
