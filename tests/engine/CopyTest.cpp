#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "EngineFixture.h"
#include "SourceCheck.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;

using CopyTest = EngineTest;

// Four sources of one file: every size shape gives a byte-identical result,
// the counters add up and the job's section is gone.
TEST_F(CopyTest, FourSourcesGiveAByteIdenticalFile) {
    for (size_t size : {size_t{kBlock} * 8, size_t{kBlock} * 8 + 1234, size_t{1000}}) {
        SCOPED_TRACE(size);
        const std::string bytes = PatternBytes(size, static_cast<uint32_t>(size));
        std::vector<std::string> paths;
        for (int i = 0; i < 4; ++i)
            paths.push_back(Source("s" + std::to_string(i) + "/data.bin", bytes));
        ASSERT_EQ(Start(paths, kBlockKb).Outcome, StartOutcome::Started);
        EndResult end = Finish();
        EXPECT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
        EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
        EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));
        EXPECT_EQ(run.DoneBytes.load(), static_cast<int64_t>(size));
        EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(size));
        EXPECT_EQ(run.ResumedBytes, 0);
        EXPECT_EQ(run.TotalSize, static_cast<int64_t>(size));
        EXPECT_EQ(run.BlockQueue.Count(), 0u);
        EXPECT_FALSE(run.TargetPath);
        EXPECT_FALSE(jobs->SectionExists("Job_1"));
        // Each row ends with "Done"; the rows' own byte counts add up.
        int64_t copied = 0;
        for (auto& log : logs) {
            ASSERT_FALSE(log->States().empty());
            EXPECT_EQ(log->States().back(), "Done");
            if (!log->Reads().empty()) copied += std::stoll(log->Reads().back());
        }
        EXPECT_EQ(copied, static_cast<int64_t>(size));
        fs::remove(DataPath("data.bin"));
    }
}

TEST_F(CopyTest, ReadTextsCountTheWorkersOwnBytes) {
    // One worker, 2500000 bytes at 1024 KBytes: 1048576, 2097152, 2500000.
    const std::string src = Source("data.bin", PatternBytes(2500000));
    ASSERT_EQ(Start({src}, 1024, 5000).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(logs[0]->Reads(), (std::vector<std::string>{"1048576", "2097152", "2500000"}));
    EXPECT_EQ(logs[0]->States(),
              (std::vector<std::string>{"Open", "Copy", "Copy", "Copy", "Done"}));
    EXPECT_EQ(observer.statuses, (std::vector<std::string>{"Preprocess: "}));
    EXPECT_EQ(observer.progress, (std::vector<int>{41, 83, 100}));
}

// A block bigger than one read (4 MiB) and than the read-ahead hints' window
// (8 MiB) arrives whole, from two sources, with a short last block.
TEST_F(CopyTest, BlocksLargerThanOneReadArriveWhole) {
    constexpr int32_t kBigKb = 9 * 1024 + 3;
    const size_t size = size_t{kBigKb} * 1024 * 2 + 4321;
    const std::string bytes = PatternBytes(size, 11);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b/data.bin", bytes);
    ASSERT_EQ(Start({a, b}, kBigKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// Cancel half way, then Go again: only the unrecorded blocks are read, and
// the result is identical.
TEST_F(CopyTest, ResumeCopiesOnlyUnfinishedBlocks) {
    const size_t size = size_t{kBlock} * 20 + 77;
    const std::string bytes = PatternBytes(size, 7);
    const std::string src = Source("data.bin", bytes);
    files.SetRule(src, {.SlowReadMs = 2});
    ASSERT_EQ(Start({src}, kBlockKb).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() >= 5 * int64_t{kBlock}; }));
    CancelRun(run);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Incomplete);
    EXPECT_EQ(run.BlockQueue.Count(), 0u);

    const auto records = Records(static_cast<int64_t>(size), kBlock);
    ASSERT_GE(records.size(), 5u);
    ASSERT_LT(records.size(), 21u);
    int64_t recorded = 0;
    for (auto [offset, length] : records) {
        recorded += length;
        EXPECT_EQ(ReadRange(DataPath("data.bin.tmp"), offset, static_cast<size_t>(length)),
                  bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    }

    files.SetRule(src, {});
    const int readsBefore = files.ReadsOf(src);
    ASSERT_EQ(Start({src}, kBlockKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(run.ResumedBytes, recorded);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    // The unfinished blocks, at Go one piece of a recorded block that checks
    // the source against the .tmp, and at the end a piece of each of up to
    // eight blocks it gave, read back.
    const int copied = static_cast<int>(21 - records.size());
    EXPECT_EQ(files.ReadsOf(src) - readsBefore,
              copied + 1 + std::min(copied, static_cast<int>(DeliveryCheck::kFinalPieces)));
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(size) - recorded);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// Offsets past 4 GiB with sparse files: a job file that records all but a
// few blocks, so only those are copied.
TEST_F(CopyTest, OffsetsPastFourGiB) {
    constexpr int64_t kSize = 5368709120;  // 5 GiB
    constexpr int32_t kBigKb = 65536;      // 64 MiB blocks: 80 of them
    constexpr int64_t kBig = int64_t{kBigKb} * 1024;
    const std::string src = dir / "big.bin";
    MakeSparse(src, kSize);
    const std::string marker = "block at 4 GiB";
    {
        int fd = ::open(src.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), 4294967296 + 10),
                  static_cast<ssize_t>(marker.size()));
        ASSERT_EQ(::pwrite(fd, "end", 3, kSize - 3), 3);
        ::close(fd);
    }
    MakeSparse(DataPath("big.bin.tmp"), kSize);
    jobs->WriteInteger("Job_1", "zl", 1073741824);
    jobs->WriteInteger("Job_1", "zh", 1);
    for (int64_t offset = 0; offset < kSize; offset += kBig)
        if (offset != 4294967296 && offset != kSize - kBig)
            jobs->WriteInteger("Job_1", "Ofs_" + std::to_string(offset), kBigKb * 1024);

    ASSERT_EQ(Start({src}, kBigKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(jobs->ReadInteger("Job_1", "zl", 0), 1073741824);
    EXPECT_EQ(jobs->ReadInteger("Job_1", "zh", 0), 1);
    EXPECT_EQ(run.ResumedBytes, kSize - 2 * kBig);
    // Hold the end to look at the records of the run first.
    ASSERT_TRUE(WaitWorkersEnded(run));
    EXPECT_EQ(jobs->ReadInteger("Job_1", "ofs_4294967296", 0), kBigKb * 1024);
    // And Go's check of a recorded block, and the last look back at both.
    EXPECT_EQ(files.ReadsOf(src), 2 + 1 + 2);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(fs::file_size(DataPath("big.bin")), static_cast<uintmax_t>(kSize));
    EXPECT_EQ(ReadRange(DataPath("big.bin"), 4294967296 + 10, marker.size()), marker);
    EXPECT_EQ(ReadRange(DataPath("big.bin"), kSize - 3, 3), "end");
}

TEST_F(CopyTest, SizeAboveTwoGiBKeepsItsNegativeLowHalf) {
    constexpr int64_t kSize = 3000000000;
    const std::string src = dir / "big.bin";
    MakeSparse(src, kSize);
    MakeSparse(DataPath("big.bin.tmp"), kSize);
    // All blocks recorded but the last: the header read back must match, or
    // the section would be erased and everything copied again.
    jobs->WriteInteger("Job_1", "zl", -1294967296);
    jobs->WriteInteger("Job_1", "zh", 0);
    jobs->WriteString("Job_1", "fname", "big.bin");
    constexpr int32_t kBigKb = 65536;
    constexpr int64_t kBig = int64_t{kBigKb} * 1024;
    for (int64_t offset = 0; offset + kBig < kSize; offset += kBig)
        jobs->WriteInteger("Job_1", "Ofs_" + std::to_string(offset), kBigKb * 1024);
    ASSERT_EQ(Start({src}, kBigKb, 0).Outcome, StartOutcome::Started);
    EXPECT_EQ(jobs->ReadInteger("Job_1", "zl", 0), -1294967296);
    EXPECT_EQ(run.ResumedBytes, 44 * kBig);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(fs::file_size(DataPath("big.bin")), static_cast<uintmax_t>(kSize));
}

}  // namespace
}  // namespace tavrel::test
