#include "RunState.h"

#include <algorithm>

#include "RunWorkers.h"

namespace tavrel {

void TBlockQueue::SetPlan(int64_t size, uint32_t blockBytes) {
    Clear();
    if (size <= 0 || blockBytes == 0) return;
    size_ = size;
    blockBytes_ = blockBytes;
    const uint64_t blocks = (static_cast<uint64_t>(size) + blockBytes - 1) / blockBytes;
    bits_.assign(static_cast<size_t>((blocks + 63) / 64), 0);
}

void TBlockQueue::Append(int64_t offset, uint32_t length) {
    if (Planned(offset, length)) {
        const uint64_t slot = static_cast<uint64_t>(offset / blockBytes_);
        if (Queued(slot)) return;
        bits_[slot / 64] |= uint64_t{1} << (slot % 64);
        firstWord_ = std::min(firstWord_, static_cast<size_t>(slot / 64));
    } else {
        if (!entries_.try_emplace(offset, TBlock{offset, length, 0}).second) return;
        ++others_;
    }
    ++count_;
}

TBlock* TBlockQueue::Entry(int64_t offset, uint32_t length) const {
    return &entries_.try_emplace(offset, TBlock{offset, length, 0}).first->second;
}

void TBlockQueue::Remove(const TBlock* block) {
    const auto entry = entries_.find(block->Offset);
    if (entry == entries_.end() || &entry->second != block) return;
    if (Planned(block->Offset, block->Length)) {
        const uint64_t slot = static_cast<uint64_t>(block->Offset / blockBytes_);
        bits_[slot / 64] &= ~(uint64_t{1} << (slot % 64));
    } else {
        --others_;
    }
    entries_.erase(entry);
    --count_;
}

TBlock* TBlockQueue::Find(int64_t offset) const {
    const auto entry = entries_.find(offset);
    if (entry != entries_.end()) return &entry->second;
    if (blockBytes_ == 0 || offset < 0 || offset >= size_ || offset % blockBytes_ != 0)
        return nullptr;
    if (!Queued(static_cast<uint64_t>(offset / blockBytes_))) return nullptr;
    return Entry(offset, PlannedLength(offset));
}

TBlock* TBlockQueue::At(size_t index) const {
    size_t seen = 0;
    return FirstWhere([&](int64_t, uint32_t) { return seen++ == index; });
}

void TBlockQueue::Clear() {
    size_ = 0;
    blockBytes_ = 0;
    bits_ = {};
    firstWord_ = 0;
    count_ = 0;
    entries_.clear();
    others_ = 0;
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
    return run.BlockQueue.FirstWhere([&](int64_t offset, uint32_t flags) {
        return (flags & kReaderBits) == 0 && !(skipVoted && run.Votes.HasVoted(offset, voter));
    });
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
