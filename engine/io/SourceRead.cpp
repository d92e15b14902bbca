#include "SourceRead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace tavrel {

namespace {

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

int64_t PageSize() {
    static const int64_t size = ::sysconf(_SC_PAGESIZE);
    return size;
}

// The whole pages that hold [offset, offset + length).
struct PageSpan {
    int64_t First = 0;
    int64_t Bytes = 0;
};

PageSpan PagesOf(int64_t offset, uint32_t length) {
    const int64_t page = PageSize();
    const int64_t first = offset / page * page;
    const int64_t end = (offset + length + page - 1) / page * page;
    return {first, end - first};
}

}  // namespace

bool ReadWhole(int fd, char* buffer, uint32_t length, int64_t offset, uint32_t piece,
               const PreadFunction& readAt, int64_t* shortStop) {
    uint32_t done = 0;
    while (done < length) {
        const uint32_t want = std::min(length - done, piece);
        const ssize_t got = readAt(fd, buffer + done, want, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;  // nothing was read: ask again
        // Short means the file ended, or the source broke off in the middle
        // of the read; the bytes past that point cannot be trusted, nor can
        // a read that would carry on from there.
        if (got != static_cast<ssize_t>(want)) {
            if (got >= 0 && shortStop) *shortStop = offset + done + got;
            return false;
        }
        done += want;
    }
    return true;
}

bool IsOnFuse(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == kFuseMagic;
}

bool AnyPageCached(int fd, int64_t offset, uint32_t length) {
    const PageSpan span = PagesOf(offset, length);
    void* map = ::mmap(nullptr, static_cast<size_t>(span.Bytes), PROT_READ, MAP_SHARED, fd,
                       static_cast<off_t>(span.First));
    if (map == MAP_FAILED) return errno != ENODEV;
    // Looked at in slices, so that no block size needs a heap allocation.
    std::array<unsigned char, 512> resident{};
    const int64_t slice = static_cast<int64_t>(resident.size()) * PageSize();
    bool cached = false;
    for (int64_t at = 0; at < span.Bytes && !cached; at += slice) {
        const int64_t bytes = std::min(slice, span.Bytes - at);
        if (::mincore(static_cast<char*>(map) + at, static_cast<size_t>(bytes), resident.data()) !=
            0) {
            cached = true;  // cannot tell
            break;
        }
        const auto pages = static_cast<size_t>((bytes + PageSize() - 1) / PageSize());
        cached =
            std::any_of(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(pages),
                        [](unsigned char page) { return (page & 1) != 0; });
    }
    ::munmap(map, static_cast<size_t>(span.Bytes));
    return cached;
}

void DropCachedPages(int fd, int64_t offset, uint32_t length) {
    const PageSpan span = PagesOf(offset, length);
    ::posix_fadvise(fd, static_cast<off_t>(span.First), static_cast<off_t>(span.Bytes),
                    POSIX_FADV_DONTNEED);
}

}  // namespace tavrel
