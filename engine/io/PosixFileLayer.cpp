#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "FileLayer.h"
#include "KeepTimes.h"
#include "SourceRead.h"
#include "TargetErrors.h"

namespace tavrel {

int OpenSourceFile(const SourcePath& source, int flags) {
    if (source.Tree) return OpenInTree(*source.Tree, flags);
    return ::open(source.Path.c_str(), flags | O_CLOEXEC);
}

int PosixFileLayer::OpenSource(const SourcePath& source, int64_t& size) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    int fd = OpenSourceFile(source, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<int64_t>(st.st_size);
    // A FUSE source is read direct, never through the page cache (see
    // SourceRead.h). One that refuses direct reads cannot be read safely and
    // counts as a source that does not open.
    int flags = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
    if (IsOnFuse(fd)) flags |= O_DIRECT;
    if (::fcntl(fd, F_SETFL, flags) != 0) {
        ::close(fd);
        return -1;
    }
    // A worker's next block is rarely the one after its last: the blocks in
    // between go to other workers. The kernel's own read-ahead would fetch
    // past the end of every block and spend a slow link on bytes that
    // another source delivers; ReadAt asks for exactly the block instead.
    if ((flags & O_DIRECT) == 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

namespace {

// One read-ahead request is cut to the device's read-ahead size (128 KiB on
// network mounts), so a whole block hinted in one call would still arrive one
// round trip per 128 KiB. Hinted chunk by chunk, the requests are all in
// flight at once.
constexpr uint32_t kHintChunk = 128 * 1024;
// How far the hints run ahead of the read, so a huge block does not fill the
// page cache at once.
constexpr uint32_t kHintWindow = 8 * 1024 * 1024;
constexpr uint32_t kBufferedPiece = kHintWindow / 2;
// A direct read is split by the kernel into requests that are all in flight
// at once; a piece bounds how much memory one read pins.
constexpr uint32_t kDirectPiece = 16 * 1024 * 1024;

void HintRange(int fd, int64_t offset, uint32_t from, uint32_t to) {
    while (from < to) {
        const uint32_t length = std::min(kHintChunk, to - from);
        ::posix_fadvise(fd, static_cast<off_t>(offset + from), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
        from += length;
    }
}

bool ReadBuffered(int fd, char* buffer, uint32_t length, int64_t offset,
                  const PreadFunction& readAt, int64_t& shortStop) {
    uint32_t hinted = 0;
    for (uint32_t done = 0; done < length;) {
        const uint32_t hintEnd = length - done > kHintWindow ? done + kHintWindow : length;
        if (hinted < hintEnd) {
            HintRange(fd, offset, hinted, hintEnd);
            hinted = hintEnd;
        }
        const uint32_t piece = std::min(length - done, kBufferedPiece);
        if (!ReadWhole(fd, buffer + done, piece, offset + done, piece, readAt, &shortStop))
            return false;
        done += piece;
    }
    return true;
}

// When a direct read comes back short, the kernel quietly reads the rest
// through the page cache, where the zeros of a broken reply can wait. The
// block's pages are dropped first, so that any page found cached afterwards
// shows that this happened.
bool ReadDirect(int fd, char* buffer, uint32_t length, int64_t offset, const PreadFunction& readAt,
                int64_t& shortStop) {
    DropCachedPages(fd, offset, length);
    return ReadWhole(fd, buffer, length, offset, kDirectPiece, readAt, &shortStop) &&
           !AnyPageCached(fd, offset, length);
}

}  // namespace

bool PosixFileLayer::ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) {
    const PreadFunction readAt = [this](int file, void* into, size_t count, off_t at) {
        return ReadSource(file, into, count, at);
    };
    const int flags = ::fcntl(fd, F_GETFL);
    int64_t shortStop = -1;
    const bool whole = flags >= 0 && (flags & O_DIRECT) != 0
                           ? ReadDirect(fd, buffer, length, offset, readAt, shortStop)
                           : ReadBuffered(fd, buffer, length, offset, readAt, shortStop);
    if (!whole) {
        std::lock_guard shortStopsLock(shortStopsLock_);
        if (shortStop >= 0)
            shortStops_[fd] = shortStop;
        else
            shortStops_.erase(fd);
    }
    return whole;
}

int64_t FileLayer::ShortStop(int) {
    return -1;
}

int64_t PosixFileLayer::ShortStop(int fd) {
    std::lock_guard shortStopsLock(shortStopsLock_);
    const auto found = shortStops_.find(fd);
    if (found == shortStops_.end()) return -1;
    const int64_t stop = found->second;
    shortStops_.erase(found);
    return stop;
}

ssize_t PosixFileLayer::ReadSource(int fd, void* buffer, size_t count, off_t offset) {
    return ::pread(fd, buffer, count, offset);
}

void PosixFileLayer::CloseSource(int fd) {
    {
        std::lock_guard shortStopsLock(shortStopsLock_);
        shortStops_.erase(fd);
    }
    ::close(fd);
}

bool PosixFileLayer::SameFile(int fd, const std::string& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

namespace {
constexpr std::align_val_t kBufferAlignment{4096};
}

void ReadBufferDelete::operator()(char* buffer) const {
    ::operator delete[](buffer, kBufferAlignment);
}

ReadBuffer FileLayer::NewReadBuffer(int32_t bytes) {
    if (bytes <= 0) return nullptr;
    return ReadBuffer(static_cast<char*>(
        ::operator new[](static_cast<size_t>(bytes), kBufferAlignment, std::nothrow)));
}

bool FileLayer::NetworkFolder(const std::string& folder) {
    return IsNetworkFolder(folder);
}

namespace {

// Makes the folder's entries (a new name, a rename) survive a power cut. A
// folder that cannot be synced loses nothing that the job file relies on: a
// record counts only where the .tmp reaches its block.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int PosixFileLayer::OpenTarget(const std::string& path) {
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : -errno;
    // The first block of the job creates the .tmp; its name is synced once.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        SyncFolderOf(path);
        return fd;
    }
    if (errno != EEXIST) return -errno;
    fd = ::open(path.c_str(), kFlags);  // another worker created it just now
    return fd >= 0 ? fd : -errno;
}

int PosixFileLayer::WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

int PosixFileLayer::SyncTarget(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int PosixFileLayer::CloseTarget(int fd) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(fd) == 0 ? 0 : errno;
}

int PosixFileLayer::OpenExistingTarget(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    return fd >= 0 ? fd : -errno;
}

namespace {

FileFacts FactsFrom(const struct stat& st) {
    FileFacts facts;
    facts.Device = static_cast<uint64_t>(st.st_dev);
    facts.Inode = static_cast<uint64_t>(st.st_ino);
    facts.Size = static_cast<int64_t>(st.st_size);
    facts.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts.ChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    facts.Mode = static_cast<uint32_t>(st.st_mode);
    return facts;
}

int64_t Nanoseconds(const struct statx_timestamp& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

int PosixFileLayer::FactsOf(int fd, FileFacts& facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    facts = FactsFrom(st);
    return 0;
}

bool PosixFileLayer::OnFuse(int fd) {
    return IsOnFuse(fd);
}

int FileLayer::FreshFactsAt(const SourcePath& source, FileFacts& facts) {
    if (!source.Tree) return FactsAt(source.Path, facts);
    const int fd = OpenSourceFile(source, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (err == 0) facts = FactsFrom(st);
    ::close(fd);
    return err;
}

int PosixFileLayer::FreshFactsAt(const SourcePath& source, FileFacts& facts) {
    const int fd = OpenSourceFile(source, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct statx st {};
    int err = 0;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &st) != 0) {
        err = errno;
    } else {
        facts.Device = makedev(st.stx_dev_major, st.stx_dev_minor);
        facts.Inode = st.stx_ino;
        facts.Size = static_cast<int64_t>(st.stx_size);
        facts.ModifiedNs = Nanoseconds(st.stx_mtime);
        facts.ChangedNs = Nanoseconds(st.stx_ctime);
        facts.Mode = st.stx_mode;
    }
    ::close(fd);
    return err;
}

int PosixFileLayer::FactsAt(const std::string& path, FileFacts& facts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    facts = FactsFrom(st);
    return 0;
}

PathKind PosixFileLayer::KindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PathKind::Missing : PathKind::Other;
    return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

int64_t PosixFileLayer::FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int PosixFileLayer::CutTo(const std::string& path, int64_t size, int64_t& found) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int result = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result = errno;
    } else if (st.st_size < size) {
        // Padding it would turn missing blocks into zeros.
        found = static_cast<int64_t>(st.st_size);
        result = kFileTooShort;
    } else if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fdatasync(fd) != 0) {
        result = errno;
    }
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

int PosixFileLayer::RenameWithoutReplace(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                            : errno;
}

int PosixFileLayer::RenameNoReplace(const std::string& from, const std::string& to) {
    const int err = RenameWithoutReplace(from, to);
    if (err == 0) {
        // The job's section is erased next: the new name must be on the disk
        // first, or a power cut could keep the erase and lose the rename,
        // leaving the whole file in a .tmp that no job owns.
        SyncFolderOf(to);
        return 0;
    }
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system refuses the flag: link() never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is in place under its final name; a .tmp name left behind
    // holds the same data and harms nothing.
    ::unlink(from.c_str());
    SyncFolderOf(to);
    return 0;
}

int FileLayer::SetModeAndTimeAt(const std::string& path, uint32_t mode,
                                std::optional<int64_t> modifiedNs) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (err == 0) err = SetModeAndTime(fd, mode, modifiedNs);
    ::close(fd);
    return err;
}

FileLayer& DefaultFileLayer() {
    // Never destroyed: a worker left behind in a hung read may come back
    // while the process exits, and must not meet a destroyed layer.
    static PosixFileLayer* layer = new PosixFileLayer;
    return *layer;
}

}  // namespace tavrel
