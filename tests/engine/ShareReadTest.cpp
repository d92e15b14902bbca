// What the clients of network shares do to reads, as measured on SMB mounts
// through gvfs and smbnetfs: a read that comes back short with no error, a
// read that fails with EINVAL or EIO, a read that blocks and then returns
// whole, an open that blocks and then fails. Each must end with the file
// complete and right, and with nothing recorded that the source did not give.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;
// Whole pages, so that every block can be read direct.
constexpr size_t kSize = size_t{kBlock} * 6 + 4096;

using ShareReadTest = EngineTest;

// Writes the source and puts its bytes on disk: a direct read refuses a block
// whose pages are still cached (dirty pages cannot be dropped).
std::string SyncedSource(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return path;
}

bool DirectReadsWork(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const int file = ::openat(fd, "direct-probe", O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
    ::close(fd);
    if (file < 0) return false;
    ::close(file);
    ::unlink((folder + "/direct-probe").c_str());
    return true;
}

// The faulty source is row 0; a sound but slower one beside it makes sure
// that the faulty one gets blocks to read. Reads that fail are given back
// and the block is read again, from either source; a read that blocks and
// then returns whole is a block like any other.
TEST_F(ShareReadTest, ReadOutcomesOfShareClients) {
    struct Case {
        const char* name;
        FaultyFiles::Rule rule;
        bool readsFail;
    };
    const Case cases[] = {
        {"short read with no error", {.ShortReads = 3}, true},
        {"EINVAL", {.FailedReads = 3, .ReadErrno = EINVAL}, true},
        {"EIO", {.FailedReads = 3, .ReadErrno = EIO}, true},
        {"read that blocks, then returns whole", {.StalledReads = 3, .StallReadMs = 100}, false},
    };
    const bool canDirect = DirectReadsWork(dir.Path());
    for (const bool direct : {false, true}) {
        if (direct && !canDirect) {
            ADD_FAILURE() << "the test folder refuses direct reads; the direct cases did not run";
            continue;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? ", direct" : ", buffered"));
            const std::string bytes = PatternBytes(kSize, 21);
            const std::string share = SyncedSource(dir / "share/data.bin", bytes);
            const std::string sound = Source("sound.bin", bytes);
            FaultyFiles::Rule rule = c.rule;
            rule.Direct = direct;
            files.SetRule(share, rule);
            files.SetRule(sound, {.SlowReadMs = 100});
            fs::remove(DataPath("data.bin"));

            ASSERT_EQ(Start({share, sound}, kBlockKb, 1).Outcome, StartOutcome::Started);
            EndResult end = Finish();
            ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
            EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
            EXPECT_EQ(files.PreadFaultsLeft(share), 0) << "the share never met its faults";
            // Every failed read is a failed attempt: the row rests and opens
            // its share again; a read that only blocks costs nothing. ("Wait"
            // also shows when every block is held by the other row.)
            const auto states = logs[0]->States();
            EXPECT_EQ(std::count(states.begin(), states.end(), "Open"), c.readsFail ? 4 : 1);
            if (c.readsFail) {
                EXPECT_TRUE(logs[0]->SawState("Wait"));
            }
            // The two rows together delivered the file exactly once.
            int64_t delivered = 0;
            for (const auto& log : logs)
                if (!log->Reads().empty()) delivered += std::stoll(log->Reads().back());
            EXPECT_EQ(delivered, static_cast<int64_t>(kSize));
            files.SetRule(share, {});
            files.SetRule(sound, {});
        }
    }
}

// An open that blocks (a hung share: a minute through gvfs) holds no block:
// the others copy every block meanwhile, and once the open fails the worker
// finds nothing left and ends.
TEST_F(ShareReadTest, OpenThatBlocksHoldsNoBlock) {
    const std::string bytes = PatternBytes(kSize, 22);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string sound = Source("sound.bin", bytes);
    // Go's look at the sizes opens once; the worker's open blocks.
    files.SetRule(hung, {.BlockOpensAfter = 1});
    files.SetRule(sound, {.SlowReadMs = 20});
    ASSERT_EQ(Start({hung, sound}, kBlockKb, 0).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedOpens(1));
    // Pause 0: a worker with nothing free to claim waits for a block.
    ASSERT_TRUE(WaitUntil(run, [&] {
        return run.DoneBytes.load() == static_cast<int64_t>(kSize) || run.BlockWaiters.load() > 0;
    }));
    ASSERT_EQ(run.DoneBytes.load(), static_cast<int64_t>(kSize))
        << "the worker stuck in its open holds a block";
    ASSERT_TRUE(WaitUntil(run, [&] { return run.ActiveWorkers.load() == 1; }));
    files.ReleaseOpens();
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_TRUE(logs[0]->Reads().empty());
    EXPECT_EQ(logs[0]->States().back(), "Done");
}

}  // namespace
}  // namespace tavrel::test
