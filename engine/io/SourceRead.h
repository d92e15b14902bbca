// How a block is read from a source so that only bytes the source really
// holds are ever handed back.
//
// A network file system can hand a reader zeros at the moment its connection
// dies: when a FUSE server (sshfs and the like) gives a short reply to a read
// through the page cache, the kernel zero-fills the rest of the pages, keeps
// them as valid and takes the file for shorter; the next read that refreshes
// the size returns those zeros as data. So a source on FUSE is read direct
// (O_DIRECT: the reply goes straight into the buffer and a short reply gives a
// short count), and a read is refused whenever the page cache took part in it.
// Everywhere, a read that ends short of the block before the file does is a
// failed read: it is never continued from where it stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace tavrel {

using PreadFunction = std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)>;

// Reads [offset, offset + length) in pieces of at most `piece` bytes, each one
// a single read that must come back whole (a read interrupted before it got
// anything is repeated). False on the first short, empty or failed read; for
// a short or empty one with no error, `shortStop` (when given) learns where
// the bytes stopped.
bool ReadWhole(int fd, char* buffer, uint32_t length, int64_t offset, uint32_t piece,
               const PreadFunction& readAt, int64_t* shortStop = nullptr);

// Whether the file lives on a FUSE file system.
bool IsOnFuse(int fd);

// Whether any page of [offset, offset + length) of the file is in the page
// cache. A file that cannot be mapped at all (a FUSE file opened for direct
// I/O only) has no pages there. Anything else that prevents the look counts
// as cached.
bool AnyPageCached(int fd, int64_t offset, uint32_t length);

// Drops the clean cached pages of that range (those mapped by some process
// stay).
void DropCachedPages(int fd, int64_t offset, uint32_t length);

}  // namespace tavrel
