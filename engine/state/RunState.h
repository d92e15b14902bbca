// Everything the window thread and the worker threads share during a run:
// the block queue, the two locks, the counters, flags and settings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JobTmp.h"
#include "SourceGuards.h"
#include "TargetErrors.h"
#include "TmpWatch.h"

#include "BlockVote.h"
#include "InFlightReads.h"

namespace tavrel {

class JobFile;
class FileLayer;
struct RunChecks;

// One block of the file.
struct TBlock {
    int64_t Offset = 0;   // never negative
    uint32_t Length = 0;  // at least 1
    uint32_t Flags = 0;   // bit 0: claimed by a worker; bit 1: read as well by a second one
};

inline constexpr uint32_t kClaimedBit = 1u;
// A block whose reader is far slower than an idle worker is read by that
// worker as well; the first complete read is recorded. Either bit may be
// the first reader's: a block is free only when neither is set.
inline constexpr uint32_t kSecondReaderBit = 2u;
inline constexpr uint32_t kReaderBits = kClaimedBit | kSecondReaderBit;

// The blocks still to be copied, in ascending order of offset. Owns them.
//
// A run of a million blocks must not cost a heap object per block: the
// blocks of the plan (SetPlan) are held as one bit each, and a block gets
// its TBlock entry only when someone asks for it (a claim, Find, At). An
// entry stays at the same address until the block leaves the queue (Remove,
// Clear), so a worker may keep a TBlock* while the block cannot leave. A
// block that is not one of the plan's (or any block before SetPlan) is held
// as an entry from the start. At most one block is queued per offset.
class TBlockQueue {
public:
    // The plan that blocks are measured against: blocks of blockBytes from
    // offset 0, the last one ending at size. Only while the queue is empty.
    void SetPlan(int64_t size, uint32_t blockBytes);

    size_t Count() const { return count_; }
    // The index-th queued block; walks the queue (tests and rare callers).
    TBlock* At(size_t index) const;
    void Append(std::unique_ptr<TBlock> block) { Insert(std::move(block)); }
    // Queues a block that is not queued yet, without an entry when it is the plan's.
    void Append(int64_t offset, uint32_t length);
    // Puts a block back in its place by offset (a dropped block queued again).
    void Insert(std::unique_ptr<TBlock> block) { Append(block->Offset, block->Length); }
    // Removes and releases the entry that holds this very block (by reference).
    void Remove(const TBlock* block);
    // The queued block at this offset, or null once it has left the queue.
    TBlock* Find(int64_t offset) const;
    // The first queued block, in offset order, for which wanted(offset, flags)
    // holds, or null. Costs the blocks passed over, not the queue.
    template <typename Wanted>
    TBlock* FirstWhere(Wanted&& wanted) const;
    // Releases every block and the plan.
    void Clear();

private:
    bool Planned(int64_t offset, uint32_t length) const {
        return blockBytes_ != 0 && offset >= 0 && offset < size_ && offset % blockBytes_ == 0 &&
               length == PlannedLength(offset);
    }
    uint32_t PlannedLength(int64_t offset) const {
        return static_cast<uint32_t>(std::min<int64_t>(blockBytes_, size_ - offset));
    }
    bool Queued(uint64_t slot) const { return (bits_[slot / 64] >> (slot % 64) & 1u) != 0; }
    TBlock* Entry(int64_t offset, uint32_t length) const;

    int64_t size_ = 0;
    uint32_t blockBytes_ = 0;
    std::vector<uint64_t> bits_;      // queued blocks of the plan, by offset / blockBytes
    mutable size_t firstWord_ = 0;    // no bit is set in bits_ before this word
    size_t count_ = 0;
    // Entries by offset: the plan's blocks that were asked for, and every
    // block that is not the plan's. A node's TBlock never moves.
    mutable std::map<int64_t, TBlock> entries_;
    size_t others_ = 0;  // entries that are not the plan's
};

template <typename Wanted>
TBlock* TBlockQueue::FirstWhere(Wanted&& wanted) const {
    // The plan's bits and the other entries, merged by offset.
    auto entry = entries_.begin();
    const auto othersBefore = [&](int64_t limit, bool inclusive) -> TBlock* {
        while (others_ != 0 && entry != entries_.end() &&
               (entry->first < limit || (inclusive && entry->first == limit))) {
            TBlock& block = entry->second;
            ++entry;
            if (!Planned(block.Offset, block.Length) && wanted(block.Offset, block.Flags))
                return &block;
        }
        return nullptr;
    };
    while (firstWord_ < bits_.size() && bits_[firstWord_] == 0) ++firstWord_;
    for (size_t word = firstWord_; word < bits_.size(); ++word) {
        uint64_t rest = bits_[word];
        while (rest != 0) {
            const int bit = __builtin_ctzll(rest);
            rest &= rest - 1;
            const int64_t offset = static_cast<int64_t>(word * 64 + static_cast<size_t>(bit)) *
                                   blockBytes_;
            if (TBlock* other = othersBefore(offset, false)) return other;
            if (entry != entries_.end() && entry->first < offset)
                entry = entries_.lower_bound(offset);
            uint32_t flags = 0;
            if (entry != entries_.end() && entry->first == offset) {
                flags = entry->second.Flags;
                if (wanted(offset, flags)) return &entry->second;
                ++entry;
                continue;
            }
            if (wanted(offset, flags)) return Entry(offset, PlannedLength(offset));
        }
    }
    return othersBefore(INT64_MAX, true);
}

enum class ClaimOutcome { Claimed, NoneFree, QueueEmpty };

struct ClaimResult {
    ClaimOutcome Outcome = ClaimOutcome::QueueEmpty;
    TBlock* Block = nullptr;  // set when Claimed
};

struct RunState {
    // Lock order: TargetLock before QueueLock, never the reverse; the job
    // file's own lock is innermost. The UI thread takes only QueueLock.
    std::mutex QueueLock;   // BlockQueue, claimed bits, workers' counter additions, records
    std::mutex TargetLock;  // the temporary target file

    TBlockQueue BlockQueue;

    std::atomic<bool> StopRequested{false};
    bool Paused = false;  // UI thread only
    std::atomic<int32_t> ActiveWorkers{0};

    // Settings of the run, fixed by StartRun before the first worker starts.
    int32_t BlockBytes = 0;
    int32_t RetryPauseMs = 0;
    // A worker that finds every block held rests the pause as after a
    // failure; in a folder run that rest ends once every block is recorded,
    // so that the next file does not wait a whole pause for it.
    bool RestEndsWithTheFile = false;
    std::optional<std::string> TargetPath;  // final name; the .tmp is TargetPath + ".tmp"
    // The source as Go found it (the first row that opened): the finished
    // file takes its modification time and permission bits.
    std::optional<FileFacts> SourceFacts;
    int64_t TotalSize = 0;
    // Sources vouch for each other: a block is recorded only when two
    // different sources read the same bytes for it.
    bool CompareSources = false;
    // The ballots, guarded by QueueLock (see BlockVotes); digests are
    // computed and compared outside every lock.
    BlockVotes Votes;

    std::atomic<int64_t> DoneBytes{0};
    std::atomic<int64_t> SessionBytes{0};
    // Bytes read whole and then thrown away: the losing copy of a block read
    // twice, and reads that came back after they were given up.
    std::atomic<int64_t> ReadInVainBytes{0};
    int64_t ResumedBytes = 0;
    uint64_t ElapsedMs = 0;  // 500 per unpaused tick; 64 bits so it never wraps

    // The store and the section that the run records into. RunSection is
    // copied from the current job at Go and kept until the run ends, so a
    // Load in between cannot redirect the records or the final erase.
    JobFile* Jobs = nullptr;
    std::string RunSection;

    // The platform file layer; tests substitute one that fails on demand.
    FileLayer* Files = nullptr;
    // Whether the data folder is on a network file system, where an I/O
    // error writing the .tmp may pass.
    bool TargetOnNetwork = false;

    // The .tmp the run began with (see TmpWatch.h), fixed by StartRun, and
    // the saved jobs' .tmp files at Go, which no source may be.
    TmpWatch Tmp;
    std::vector<JobTmp> JobTmps;
    // Passing failures to write the .tmp in a row; guarded by TargetLock.
    TargetTrouble TargetTroubles;
    // The sources' read-back checks and the sources given up (SourceCheck.h).
    SourceGuards Guards;

    // How long a source call may take before the run goes on without it.
    ReadPatience Patience;

    // Starts a worker's thread; tests substitute one that fails.
    std::function<std::thread(std::function<void()>)> StartThread;

    // The first failure that stopped the run, or kept a worker from working
    // (a failed record, a .tmp that cannot be written, a worker that could
    // not start or had no buffer), shown once when the run ends. Guarded by
    // QueueLock.
    std::string RunError;

    // Wakes workers waiting for a free block (pause 0) and, on close, workers
    // that rest. QueueGeneration changes whenever a block is given back or
    // finished.
    std::mutex WakeLock;  // guards nothing but the waits below
    std::condition_variable WakeUp;
    std::atomic<uint64_t> QueueGeneration{0};
    // Workers waiting for a block to come free. Finishing a block wakes
    // sleepers only when there are such waiters: every other wait has its own
    // wake, and a wake per block costs a context switch per block.
    std::atomic<int> BlockWaiters{0};
    std::atomic<bool> CloseRequested{false};  // only a close cuts a rest short

    // The checksum and the recorded bytes the run checks (RunChecks.h);
    // null when there is nothing to check. Set by StartRun before the
    // workers start, released by EndRun after they have ended.
    std::shared_ptr<RunChecks> Checks;

    // Workers of the current run; owned by the run and joined by EndRun (or
    // detached by a close that gives up on a hung read).
    struct Workers;
    std::shared_ptr<Workers> Threads;
};

// The program's one run state; tests make their own.
RunState& ProcessRunState();

// Queue operations used by the workers. Each takes QueueLock itself.
// In compare mode a voter claims only blocks that it has not read yet.
ClaimResult ClaimBlock(RunState& run, int voter = -1);
// What ClaimBlock would answer now, without claiming anything: Claimed when
// some block is free (for this voter, in compare mode).
ClaimOutcome LookForFreeBlock(RunState& run, int voter = -1);
// Clears the caller's reader bit (the second reader's when given).
void GiveBackBlock(RunState& run, TBlock* block, uint32_t bit = kClaimedBit);

// Wakes every waiter on WakeUp (after a cancel, a close or a worker's end).
void WakeWorkers(RunState& run);

// Keeps `message` for the end of the run unless an earlier failure is kept
// already. Takes QueueLock: never call it while holding that lock.
void KeepRunError(RunState& run, const std::string& message);

// Stops the run for a failure no retry can mend: keeps the message and
// cancels, as the Cancel button does.
void StopRunWithError(RunState& run, const std::string& message);

// Wakes the workers waiting for a free block, if there are any. Call after
// changing QueueGeneration.
void WakeBlockWaiters(RunState& run);

}  // namespace tavrel
