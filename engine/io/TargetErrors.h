// Which failures to write the temporary file can pass by themselves, and
// which no retry can mend (a full disk, a read-only folder, a symlink at the
// .tmp name): those stop the run with the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrel {

// Whether the folder lives on a network file system (NFS, SMB/CIFS, FUSE,
// Ceph, 9P, AFS), where an I/O error can be a connection that comes back.
bool IsNetworkFolder(const std::string& folder);

// Whether a failed open, write, sync or close of the .tmp with this errno
// value is worth a retry after the pause: an interrupted or busy call,
// memory or descriptors that run short for a moment, and on a network folder
// an I/O error or a lost connection. Everything else is for good.
bool TargetErrorPasses(int err, bool networkFolder);

// Failures to write the .tmp that pass by themselves pass soon: a share
// that is back after a few pauses. Trouble that lasts longer is a data
// folder that is gone (a FUSE daemon that died, a server that is not coming
// back), and the run stops instead of retrying for ever.
class TargetTrouble {
public:
    using Clock = std::chrono::steady_clock;

    // Counts one more passing failure; whether the trouble has now lasted
    // longer than a few pauses (and at least a few seconds).
    bool Outlasts(int32_t pauseMs, Clock::time_point now = Clock::now());
    // A block was written: the trouble is over.
    void Clear() { failures_ = 0; }

private:
    int failures_ = 0;
    Clock::time_point since_{};
};

}  // namespace tavrel
