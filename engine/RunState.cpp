#include "RunState.h"

#include <algorithm>

#include "BlockKey.h"
#include "JobFile.h"
#include "RunChecks.h"
#include "RunWorkers.h"

namespace tavrel {

void TBlockQueue::Remove(const TBlock* block) {
    auto it = std::find_if(
        blocks_.begin(), blocks_.end(),
        [block](const std::unique_ptr<TBlock>& entry) { return entry.get() == block; });
    if (it != blocks_.end()) blocks_.erase(it);
}

TBlock* TBlockQueue::Find(int64_t offset) const {
    auto it = std::lower_bound(
        blocks_.begin(), blocks_.end(), offset,
        [](const std::unique_ptr<TBlock>& entry, int64_t at) { return entry->Offset < at; });
    return it != blocks_.end() && (*it)->Offset == offset ? it->get() : nullptr;
}

void TBlockQueue::Insert(std::unique_ptr<TBlock> block) {
    auto at = std::upper_bound(blocks_.begin(), blocks_.end(), block->Offset,
                               [](int64_t offset, const std::unique_ptr<TBlock>& entry) {
                                   return offset < entry->Offset;
                               });
    blocks_.insert(at, std::move(block));
}

RunState& ProcessRunState() {
    // Never destroyed: a worker abandoned in a hung read at exit must not
    // meet a destroyed run state.
    static RunState* state = new RunState;
    return *state;
}

namespace {

// Under QueueLock: the first block this voter may claim, or null.
TBlock* FirstFreeBlock(RunState& run, int voter) {
    const bool skipVoted = run.CompareSources && voter >= 0;
    for (size_t i = 0; i < run.BlockQueue.Count(); ++i) {
        TBlock* block = run.BlockQueue.At(i);
        if ((block->Flags & kReaderBits) == 0 &&
            !(skipVoted && run.Votes.HasVoted(block->Offset, voter)))
            return block;
    }
    return nullptr;
}

}  // namespace

ClaimResult ClaimBlock(RunState& run, int voter) {
    std::lock_guard queueLock(run.QueueLock);
    if (run.BlockQueue.Count() == 0) return {ClaimOutcome::QueueEmpty, nullptr};
    TBlock* block = FirstFreeBlock(run, voter);
    if (!block) return {ClaimOutcome::NoneFree, nullptr};
    block->Flags |= kClaimedBit;
    return {ClaimOutcome::Claimed, block};
}

ClaimOutcome LookForFreeBlock(RunState& run, int voter) {
    std::lock_guard queueLock(run.QueueLock);
    if (run.BlockQueue.Count() == 0) return ClaimOutcome::QueueEmpty;
    return FirstFreeBlock(run, voter) ? ClaimOutcome::Claimed : ClaimOutcome::NoneFree;
}

void GiveBackBlock(RunState& run, TBlock* block, uint32_t bit) {
    {
        std::lock_guard queueLock(run.QueueLock);
        block->Flags &= ~bit;
        run.QueueGeneration.fetch_add(1);
    }
    WakeBlockWaiters(run);
}

void FinishBlock(RunState& run, TBlock* block) {
    {
        // The caller holds TargetLock: the one place with both locks, in this order.
        std::lock_guard queueLock(run.QueueLock);
        // The record comes first: a block is counted and removed only once the
        // job file says it is done. On a failed write the exception leaves
        // the block held, uncounted and in place.
        run.Jobs->WriteInteger(run.RunSection, BlockKey("Ofs_", block->Offset).View(),
                               static_cast<int32_t>(block->Length));
        run.SessionBytes.fetch_add(block->Length);
        run.DoneBytes.fetch_add(block->Length);
        if (run.Checks) run.Checks->Hash.Recorded(block->Offset, block->Length);
        run.BlockQueue.Remove(block);
        run.QueueGeneration.fetch_add(1);
    }
    WakeBlockWaiters(run);
}

void WakeWorkers(RunState& run) {
    // Taking WakeLock orders this wake after any waiter's check of its
    // condition, so no wake is lost.
    { std::lock_guard wakeLock(run.WakeLock); }
    run.WakeUp.notify_all();
}

void KeepRunError(RunState& run, const std::string& message) {
    std::lock_guard queueLock(run.QueueLock);
    if (run.RunError.empty()) run.RunError = message;
}

void StopRunWithError(RunState& run, const std::string& message) {
    KeepRunError(run, message);
    run.StopRequested.store(true);
    WakeWorkers(run);
}

void WakeBlockWaiters(RunState& run) {
    // Both sides are sequentially consistent: a waiter counts itself before it
    // looks at QueueGeneration, and the caller changed QueueGeneration before
    // it looks at the count, so either the waiter sees the new generation or
    // the caller sees the waiter.
    if (run.BlockWaiters.load() > 0) WakeWorkers(run);
}

}  // namespace tavrel
