// Which failures to write the temporary file can pass by themselves, and
// which no retry can mend (a full disk, a read-only folder, a symlink at the
// .tmp name): those stop the run with the reason.
#pragma once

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

}  // namespace tavrel
