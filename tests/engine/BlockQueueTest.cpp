#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

class BlockQueueTest : public ::testing::Test {
protected:
    BlockQueueTest() : jobs(dir / "tavrel.ini") {
        run.Jobs = &jobs;
        run.RunSection = "Job_1";
    }
    void Plan(std::initializer_list<std::pair<int64_t, uint32_t>> blocks) {
        for (auto [offset, length] : blocks) {
            run.BlockQueue.Append(std::make_unique<TBlock>(TBlock{offset, length, 0}));
            run.TotalSize += length;
        }
    }

    TempDir dir;
    JobFile jobs;
    RunState run;
};

TEST_F(BlockQueueTest, ClaimsInOffsetOrderAndTellsNoneFreeFromEmpty) {
    EXPECT_EQ(ClaimBlock(run).Outcome, ClaimOutcome::QueueEmpty);
    Plan({{0, 1048576}, {1048576, 1048576}, {2097152, 402848}});
    ClaimResult first = ClaimBlock(run), second = ClaimBlock(run), third = ClaimBlock(run);
    ASSERT_EQ(first.Outcome, ClaimOutcome::Claimed);
    EXPECT_EQ(first.Block->Offset, 0);
    EXPECT_EQ(second.Block->Offset, 1048576);
    EXPECT_EQ(third.Block->Offset, 2097152);
    EXPECT_EQ(first.Block->Flags, kClaimedBit);
    EXPECT_EQ(ClaimBlock(run).Outcome, ClaimOutcome::NoneFree);

    // A block given back is taken again before any block behind it.
    GiveBackBlock(run, first.Block);
    EXPECT_EQ(first.Block->Flags, 0u);
    EXPECT_EQ(run.BlockQueue.Count(), 3u);
    EXPECT_EQ(ClaimBlock(run).Block, first.Block);
}

TEST_F(BlockQueueTest, FinishRecordsThenCountsThenRemoves) {
    Plan({{4294967296, 1048576}, {4295491584, 1048576}});
    TBlock* block = ClaimBlock(run).Block;
    {
        std::lock_guard targetLock(run.TargetLock);
        FinishBlock(run, block);
    }
    EXPECT_EQ(jobs.ReadInteger("Job_1", "ofs_4294967296", 0), 1048576);
    EXPECT_EQ(run.SessionBytes.load(), 1048576);
    EXPECT_EQ(run.DoneBytes.load(), 1048576);
    ASSERT_EQ(run.BlockQueue.Count(), 1u);
    EXPECT_EQ(run.BlockQueue.At(0)->Offset, 4295491584);
}

TEST_F(BlockQueueTest, FailedRecordLeavesTheBlockAndNoLockHeld) {
    JobFile broken(dir / "missing-folder/tavrel.ini");
    run.Jobs = &broken;
    Plan({{0, 4096}});
    TBlock* block = ClaimBlock(run).Block;
    {
        std::lock_guard targetLock(run.TargetLock);
        EXPECT_THROW(FinishBlock(run, block), EIniFileException);
    }
    EXPECT_TRUE(run.QueueLock.try_lock());
    run.QueueLock.unlock();
    EXPECT_EQ(run.BlockQueue.Count(), 1u);
    EXPECT_EQ(run.BlockQueue.At(0), block);
    EXPECT_EQ(run.DoneBytes.load(), 0);
    EXPECT_EQ(run.SessionBytes.load(), 0);
}

// Many threads claiming, giving back and finishing at once: every block is
// finished exactly once and the counters add up.
TEST_F(BlockQueueTest, ConcurrentClaimsNeverShareABlock) {
    constexpr int kBlocks = 200;
    for (int i = 0; i < kBlocks; ++i)
        run.BlockQueue.Append(std::make_unique<TBlock>(TBlock{int64_t{i} * 1000, 1000, 0}));
    run.TotalSize = int64_t{kBlocks} * 1000;
    std::mutex seenLock;
    std::multiset<int64_t> finished;
    std::atomic<int> holders{0};
    auto worker = [&](int id) {
        int passes = 0;
        for (;;) {
            ClaimResult claim = ClaimBlock(run);
            if (claim.Outcome == ClaimOutcome::QueueEmpty) return;
            if (claim.Outcome == ClaimOutcome::NoneFree) {
                std::this_thread::yield();
                continue;
            }
            EXPECT_EQ(claim.Block->Flags, kClaimedBit);
            if ((++passes + id) % 3 == 0) {
                GiveBackBlock(run, claim.Block);
                continue;
            }
            ++holders;
            const int64_t offset = claim.Block->Offset;
            std::lock_guard targetLock(run.TargetLock);
            FinishBlock(run, claim.Block);
            --holders;
            std::lock_guard lock(seenLock);
            finished.insert(offset);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(std::set<int64_t>(finished.begin(), finished.end()).size(),
              static_cast<size_t>(kBlocks));
    EXPECT_EQ(run.DoneBytes.load(), run.TotalSize);
    EXPECT_EQ(run.SessionBytes.load(), run.TotalSize);
    EXPECT_EQ(run.BlockQueue.Count(), 0u);
}

}  // namespace
}  // namespace tavrel::test
