// Reads that may hand back only what the source holds: a short read is a
// failed read and is never continued, and the page-cache look that guards
// direct reads sees what a buffered read left behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "EngineFixture.h"
#include "SourceRead.h"

namespace tavrel::test {
namespace {

// What each call of the scripted read returns: a byte count, or -errno.
std::vector<ssize_t> script;
std::vector<std::pair<size_t, off_t>> calls;

ssize_t ScriptedRead(int, void* buffer, size_t count, off_t offset) {
    calls.emplace_back(count, offset);
    const ssize_t result = calls.size() <= script.size() ? script[calls.size() - 1] : -EIO;
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    std::memset(buffer, 'x', static_cast<size_t>(result));
    return result;
}

TEST(SourceRead, OnlyWholeReadsCount) {
    struct Case {
        const char* name;
        std::vector<ssize_t> script;
        bool whole;
        size_t callsMade;
    };
    // A block of 300 bytes read in pieces of at most 200.
    const Case cases[] = {
        {"both pieces whole", {200, 100}, true, 2},
        {"short first piece is never continued", {150, 50, 100}, false, 1},
        {"short last piece", {200, 99}, false, 2},
        {"nothing where data should be", {0}, false, 1},
        {"an error", {-EIO}, false, 1},
        {"interrupted before anything came", {-EINTR, 200, 100}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script = c.script;
        calls.clear();
        std::vector<char> buffer(300);
        EXPECT_EQ(ReadWhole(7, buffer.data(), 300, 4096, 200, ScriptedRead), c.whole);
        EXPECT_EQ(calls.size(), c.callsMade);
        if (!calls.empty()) {
            EXPECT_EQ(calls.front(), (std::pair<size_t, off_t>{200, 4096}));
        }
    }
}

// The look that tells whether a direct read went through the page cache.
TEST(SourceRead, SeesPagesThatABufferedReadLeft) {
    TempDir dir;
    const std::string path = dir / "source.bin";
    WriteFile(path, PatternBytes(1 << 20));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    DropCachedPages(fd, 0, 1 << 20);
    if (AnyPageCached(fd, 65536, 8192)) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps every page in memory";
    }
    // A buffered read of a few bytes in the middle of a page caches that page,
    // and the look finds it from any block that shares the page.
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 70000), 1);
    EXPECT_TRUE(AnyPageCached(fd, 65536, 8192));
    EXPECT_TRUE(AnyPageCached(fd, 69632 + 4095, 2));
    EXPECT_FALSE(AnyPageCached(fd, 0, 65536));
    DropCachedPages(fd, 70000, 1);
    EXPECT_FALSE(AnyPageCached(fd, 65536, 8192));
    EXPECT_FALSE(IsOnFuse(fd));
    ::close(fd);
}

}  // namespace
}  // namespace tavrel::test
