/*
 * Exercises the queue of blocks a run has still to copy, first through ClaimBlock, GiveBackBlock
 * and FinishBlock on one thread, then from four threads, then against a simple model. A claim only
 * flags a block, which stays queued until it is finished or removed, so an empty queue and one
 * with no free block are different answers. The tests share a RunState that points at a job file
 * in a temporary folder, where finished blocks are recorded. FinishBlock is called with TargetLock
 * held throughout, while claims and give-backs are made without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "FinishBlock.h"

namespace tavrel::test {
namespace {

class BlockQueueTest : public ::testing::Test {
protected:
    // The job file's path is built from dir, so dir must stay declared before jobs: members are
    // constructed in declaration order and destroyed in reverse.
    BlockQueueTest() : jobs(dir / "tavrel.ini") {
        run.Jobs = &jobs;
        run.RunSection = "Job_1";
    }
    // Queues free blocks in the order given and adds their lengths to TotalSize, so the three
    // blocks of the first test make 2500000 bytes.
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
    // All three blocks are still queued, only claimed, hence NoneFree and not QueueEmpty.
    EXPECT_EQ(ClaimBlock(run).Outcome, ClaimOutcome::NoneFree);

    // A block given back is taken again before any block behind it.
    GiveBackBlock(run, first.Block);
    EXPECT_EQ(first.Block->Flags, 0u);
    EXPECT_EQ(run.BlockQueue.Count(), 3u);
    // Comparing pointers shows that the same entry is handed out again, not a copy with the same
    // offset.
    EXPECT_EQ(ClaimBlock(run).Block, first.Block);
}

// The first offset is 2^32, so an offset cut to 32 bits would be recorded under ofs_0 and the read
// below would fall back to its default of 0.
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
    // The folder does not exist, so the record cannot be written and FinishBlock throws before it
    // counts or removes anything.
    JobFile broken(dir / "missing-folder/tavrel.ini");
    run.Jobs = &broken;
    Plan({{0, 4096}});
    TBlock* block = ClaimBlock(run).Block;
    {
        std::lock_guard targetLock(run.TargetLock);
        EXPECT_THROW(FinishBlock(run, block), EIniFileException);
    }
    // A successful try_lock takes the lock, so it has to be released again before the test goes
    // on.
    EXPECT_TRUE(run.QueueLock.try_lock());
    run.QueueLock.unlock();
    EXPECT_EQ(run.BlockQueue.Count(), 1u);
    EXPECT_EQ(run.BlockQueue.At(0), block);
    EXPECT_EQ(run.DoneBytes.load(), 0);
    EXPECT_EQ(run.SessionBytes.load(), 0);
}

// Many threads claiming, giving back and finishing at once: every block is
// finished exactly once and the counters add up. With a plan, the blocks are
// held as bits and get their entries as they are claimed.
void ClaimFromThreads(RunState& run, bool planned) {
    constexpr int kBlocks = 200;
    if (planned) run.BlockQueue.SetPlan(int64_t{kBlocks} * 1000, 1000);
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
                // The remaining blocks are held by other workers, and one may yet be given back,
                // so the worker must try again instead of leaving.
                std::this_thread::yield();
                continue;
            }
            EXPECT_EQ(claim.Block->Flags, kClaimedBit);
            // Gives back every third claim, shifted by the worker's id: worker 0 on claims 3, 6, 9
            // and worker 1 on claims 2, 5, 8. The claims between are finished, so the queue keeps
            // shrinking and the loop ends.
            if ((++passes + id) % 3 == 0) {
                GiveBackBlock(run, claim.Block);
                continue;
            }
            ++holders;
            // Copied out first, because finishing removes the block from the queue and the pointer
            // must not be used afterwards.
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
    // A multiset keeps duplicates, so a block finished twice would make this 201; the set of
    // distinct offsets below shows that none is missing.
    EXPECT_EQ(finished.size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(std::set<int64_t>(finished.begin(), finished.end()).size(),
              static_cast<size_t>(kBlocks));
    EXPECT_EQ(run.DoneBytes.load(), run.TotalSize);
    EXPECT_EQ(run.SessionBytes.load(), run.TotalSize);
    EXPECT_EQ(run.BlockQueue.Count(), 0u);
}

TEST_F(BlockQueueTest, ConcurrentClaimsNeverShareABlock) {
    ClaimFromThreads(run, false);
}

TEST_F(BlockQueueTest, ConcurrentClaimsNeverShareAPlannedBlock) {
    ClaimFromThreads(run, true);
}

// A planned queue answers as a list of its blocks would, through claims,
// give-backs, removals, blocks queued again and blocks outside the plan.
TEST_F(BlockQueueTest, APlannedQueueActsAsAListOfItsBlocks) {
    // This gives 301 grid blocks, at 0 to 300 times 4096, the last one 100 bytes long. Leaving out
    // every seventh, 43 in all, queues 258, and the two outside the plan bring the model to 260.
    constexpr int64_t kSize = 300 * 4096 + 100;  // the last block is short
    run.BlockQueue.SetPlan(kSize, 4096);
    std::map<int64_t, uint32_t> model;  // offset -> length of the queued blocks
    for (int64_t offset = 0; offset < kSize; offset += 4096) {
        const auto length = static_cast<uint32_t>(std::min<int64_t>(4096, kSize - offset));
        if (offset % (7 * 4096) == 0) continue;  // recorded earlier
        run.BlockQueue.Append(offset, length);
        model[offset] = length;
    }
    // Outside the plan: off the grid, and past its end.
    for (const auto& [offset, length] : {std::pair<int64_t, uint32_t>{4096 * 5 + 1, 10},
                                        {kSize + 4096, 4096}}) {
        run.BlockQueue.Insert(std::make_unique<TBlock>(TBlock{offset, length, 0}));
        model[offset] = length;
    }
    // The fixed seed repeats the same steps on each run, so the step number in a failure's trace
    // can be reproduced.
    std::mt19937 random(7);
    std::vector<TBlock*> claimed;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        switch (random() % 4) {
            case 0: {  // claims the first free block
                TBlock* expected = nullptr;
                // The map is sorted by offset, so the first unflagged block met is the one a claim
                // must return. If all are claimed, expected stays null and the claim must return a
                // null block too.
                for (const auto& [offset, length] : model) {
                    TBlock* block = run.BlockQueue.Find(offset);
                    ASSERT_NE(block, nullptr);
                    if (block->Flags == 0) {
                        expected = block;
                        break;
                    }
                }
                const ClaimResult claim = ClaimBlock(run);
                ASSERT_EQ(claim.Block, expected);
                if (expected) claimed.push_back(expected);
                break;
            }
            case 1:  // gives one back
                if (!claimed.empty()) {
                    const size_t pick = random() % claimed.size();
                    GiveBackBlock(run, claimed[pick]);
                    // The claimed list must hold only blocks claimed at this moment, or a later
                    // step could give back or remove one twice.
                    claimed.erase(claimed.begin() + static_cast<long>(pick));
                }
                break;
            case 2:  // one leaves the queue, its entry with it
                if (!claimed.empty()) {
                    const size_t pick = random() % claimed.size();
                    // The offset is read before Remove, which takes the entry away and leaves the
                    // pointer dangling.
                    model.erase(claimed[pick]->Offset);
                    run.BlockQueue.Remove(claimed[pick]);
                    claimed.erase(claimed.begin() + static_cast<long>(pick));
                }
                break;
            case 3: {  // a block that left is queued again in its place
                // Picks any of the 301 grid places, including those skipped at the start; a place
                // still queued is left alone, as the model holds one block per offset.
                const int64_t offset = int64_t(random() % 301) * 4096;
                const auto length = static_cast<uint32_t>(std::min<int64_t>(4096, kSize - offset));
                if (model.count(offset) == 0) {
                    run.BlockQueue.Insert(std::make_unique<TBlock>(TBlock{offset, length, 0}));
                    model[offset] = length;
                }
                break;
            }
        }
        ASSERT_EQ(run.BlockQueue.Count(), model.size());
    }
    // Walks both in offset order, so position, length and lookup must agree for blocks in the plan
    // and outside it alike.
    size_t index = 0;
    for (const auto& [offset, length] : model) {
        const TBlock* block = run.BlockQueue.At(index++);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->Offset, offset);
        EXPECT_EQ(block->Length, length);
        EXPECT_EQ(run.BlockQueue.Find(offset), block);
    }
    // One byte past the start of the off-grid block at 20481: Find matches exact starts, not
    // offsets inside a block.
    EXPECT_EQ(run.BlockQueue.Find(4096 * 5 + 2), nullptr);
    EXPECT_EQ(run.BlockQueue.At(model.size()), nullptr);
}

}  // namespace
}  // namespace tavrel::test
