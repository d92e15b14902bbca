#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "FileLayer.h"

namespace tavrel {

int PosixFileLayer::OpenSource(const std::string& path, int64_t& size) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<int64_t>(st.st_size);
    // A worker's next block is rarely the one after its last: the blocks in
    // between go to other workers. The kernel's own read-ahead would fetch
    // past the end of every block and spend a slow link on bytes that
    // another source delivers; ReadAt asks for exactly the block instead.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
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

void HintRange(int fd, int64_t offset, uint32_t from, uint32_t to) {
    while (from < to) {
        const uint32_t length = std::min(kHintChunk, to - from);
        ::posix_fadvise(fd, static_cast<off_t>(offset + from), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
        from += length;
    }
}

}  // namespace

bool PosixFileLayer::ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) {
    uint32_t done = 0;
    uint32_t hinted = 0;
    while (done < length) {
        const uint32_t hintEnd = length - done > kHintWindow ? done + kHintWindow : length;
        if (hinted < hintEnd) {
            HintRange(fd, offset, hinted, hintEnd);
            hinted = hintEnd;
        }
        const uint32_t want = std::min(length - done, kHintWindow / 2);
        ssize_t n = ::pread(fd, buffer + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;  // the file ends before the block does
        done += static_cast<uint32_t>(n);
    }
    return true;
}

void PosixFileLayer::CloseSource(int fd) {
    ::close(fd);
}

int PosixFileLayer::OpenTarget(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

bool PosixFileLayer::WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

bool PosixFileLayer::SyncTarget(int fd) {
    return ::fdatasync(fd) == 0;
}

bool PosixFileLayer::CloseTarget(int fd) {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    return ::close(fd) == 0;
}

int64_t PosixFileLayer::FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int PosixFileLayer::Truncate(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int result = 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) result = errno;
    if (result == 0 && ::fdatasync(fd) != 0) result = errno;
    if (::close(fd) != 0 && result == 0) result = errno;
    return result;
}

int PosixFileLayer::RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system refuses the flag: link() never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is in place under its final name; a .tmp name left behind
    // holds the same data and harms nothing.
    ::unlink(from.c_str());
    return 0;
}

FileLayer& DefaultFileLayer() {
    static PosixFileLayer layer;
    return layer;
}

}  // namespace tavrel
