/*
 * Decides whether a failed write to the temporary file deserves a retry, and for how long.
 * IsNetworkFolder compares the file system's type number with a fixed table, and its answer is the
 * networkFolder argument that lets TargetErrorPasses treat connection errors as passing.
 * TargetTrouble holds the only changing state, the current streak of failures, and Outlasts ends
 * the patience once that streak is both long and old enough.
 */
#include "TargetErrors.h"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tavrel {

namespace {

using FsType = decltype(statfs::f_type);

constexpr std::array<FsType, 9> kNetworkFileSystems = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
};

}  // namespace

bool IsNetworkFolder(const std::string& folder) {
    struct statfs fs {};
    // A folder that cannot be queried counts as local, so EIO and lost connections there are
    // final.
    if (::statfs(folder.c_str(), &fs) != 0) return false;
    return std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), fs.f_type) !=
           kNetworkFileSystems.end();
}

bool TargetErrorPasses(int err, bool networkFolder) {
    switch (err) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names share one value, a second case label would not compile.
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case ENOLCK:
            return true;
        // A FUSE mount whose daemon died answers this to every call until
        // someone mounts it again.
        case ENOTCONN:
            return false;
        case EIO:
        case ESTALE:
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
            return networkFolder;
        default:
            return false;
    }
}

bool TargetTrouble::Outlasts(int32_t pauseMs, Clock::time_point now) {
    constexpr int kPauses = 4;
    constexpr std::chrono::milliseconds kShortestPause{1000};
    // Clear resets only the count; the next failure restarts the clock here.
    if (failures_++ == 0) since_ = now;
    const auto patience = kPauses * std::max(std::chrono::milliseconds(pauseMs), kShortestPause);
    // Both limits must be exceeded: with pauseMs 200 the patience is 4 × 1000 ms, so the fifth
    // failure counts only if more than 4 seconds have passed since the first.
    return failures_ > kPauses && now - since_ > patience;
}

}  // namespace tavrel
