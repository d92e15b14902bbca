// The modification time and permission bits a copy takes from its source.
// The owner is never changed (the copy is the user's who runs it), and the
// setuid, setgid and sticky bits are never given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// The permission bits a copy may take: rwx for user, group and others.
inline constexpr uint32_t kKeptModeBits = 0777;

// Sets the permission bits (`mode` & kKeptModeBits) and, when given, the
// modification time of the open file or folder `fd`, the access time left
// as it is; then syncs it, so that the time survives a power cut with the
// data. 0 or an errno value.
int SetModeAndTime(int fd, uint32_t mode, std::optional<int64_t> modifiedNs);

// Whether `targetNs`, a time a file system stored for a copy, is `sourceNs`:
// the same, or `sourceNs` cut to the coarser steps some file systems keep
// (100 ns, a microsecond, 10 ms, a second, two seconds).
bool SameModifiedTime(int64_t sourceNs, int64_t targetNs);

}  // namespace tavrel
