#include "InFlightReads.h"

#include <algorithm>

#include "RunState.h"

namespace tavrel {

namespace {

using Duration = std::chrono::steady_clock::duration;

// Weight of a new read in a worker's moving average of its speed.
constexpr double kNewReadWeight = 0.3;
// An idle worker with reads in flight elsewhere looks again this often.
constexpr auto kLookInterval = std::chrono::milliseconds(100);

}  // namespace

Duration ReadDeadline(const ReadPatience& patience, Duration slowest) {
    return std::max(patience.DeadlineFloor, slowest * patience.DeadlineFactor);
}

bool WorthASecondRead(const ReadPatience& patience, Duration elapsed, Duration theirs,
                      Duration mine) {
    if (mine <= Duration::zero()) return false;
    // A holder known to be far slower, and still further from done than a
    // whole read of the idle worker: the second read ends first.
    if (theirs > 2 * mine && theirs - elapsed > mine) return true;
    // A read that takes twice as long as it should has stalled.
    const Duration expected = std::max(theirs, mine);
    return elapsed > std::max(2 * expected, patience.StallFloor);
}

int InFlightReads::Join(std::function<void(const std::string&)> reportState) {
    std::lock_guard inFlightLock(InFlightLock);
    Worker& worker = workers_.emplace_back();
    worker.Thread = std::this_thread::get_id();
    worker.ReportState = std::move(reportState);
    ++running_;
    return static_cast<int>(workers_.size()) - 1;
}

void InFlightReads::ThreadEnds(int worker) {
    std::lock_guard inFlightLock(InFlightLock);
    Worker& me = workers_[static_cast<size_t>(worker)];
    me.Running = false;
    // Its row's callbacks may hold what the run's owner frees after the run.
    me.ReportState = nullptr;
    --running_;
    threadsEnded_.notify_all();
}

void InFlightReads::Begin(int worker, CallKind kind, const BlockClaim& claim) {
    std::lock_guard inFlightLock(InFlightLock);
    Worker& me = workers_[static_cast<size_t>(worker)];
    me.InCall = true;
    me.Kind = kind;
    me.Claim = claim;
    me.Since = Clock::now();
    me.ReadTwice = false;
}

CallEnd InFlightReads::End(RunState& run, int worker, bool ok) {
    const auto now = Clock::now();
    std::lock_guard inFlightLock(InFlightLock);
    Worker& me = workers_[static_cast<size_t>(worker)];
    me.InCall = false;
    if (!me.GivenUp) {
        if (ok && me.Kind == CallKind::Read && me.Claim.Length > 0) {
            const Duration took = now - me.Since;
            slowestRead_ = std::max(slowestRead_, took);
            const double nsPerByte =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                me.Claim.Length;
            me.NsPerByte = me.NsPerByte == 0
                               ? nsPerByte
                               : me.NsPerByte + kNewReadWeight * (nsPerByte - me.NsPerByte);
        }
        return CallEnd::Kept;
    }
    // A given-up call counts for nothing: a hang that ends must not teach the
    // run to wait for the next one.
    me.GivenUp = false;
    // The run state is looked at only while the run is on (not sealed).
    if (sealed_ || run.StopRequested.load()) return CallEnd::LeftBehind;
    me.Abandoned = false;
    me.Told = false;
    run.ActiveWorkers.fetch_add(1);
    return CallEnd::Rejoined;
}

void InFlightReads::SetUnchecked(int worker, bool unchecked) {
    std::lock_guard inFlightLock(InFlightLock);
    workers_[static_cast<size_t>(worker)].Unchecked = unchecked;
}

int InFlightReads::UncheckedActive() {
    std::lock_guard inFlightLock(InFlightLock);
    int count = 0;
    for (const Worker& worker : workers_)
        if (worker.Unchecked && worker.Running && !worker.Abandoned) ++count;
    return count;
}

bool InFlightReads::SealIfIdle(RunState& run) {
    std::lock_guard inFlightLock(InFlightLock);
    if (!sealed_ && run.ActiveWorkers.load(std::memory_order_acquire) == 0) sealed_ = true;
    return sealed_;
}

void InFlightReads::SealNow() {
    std::lock_guard inFlightLock(InFlightLock);
    sealed_ = true;
}

bool InFlightReads::Sealed() {
    std::lock_guard inFlightLock(InFlightLock);
    return sealed_;
}

bool InFlightReads::LeftBehind(std::thread::id thread) {
    std::lock_guard inFlightLock(InFlightLock);
    return std::any_of(workers_.begin(), workers_.end(), [thread](const Worker& worker) {
        return worker.Thread == thread && worker.Abandoned;
    });
}

int InFlightReads::ThreadsRunning() {
    std::lock_guard inFlightLock(InFlightLock);
    return running_;
}

bool InFlightReads::WaitThreadsEnded(Clock::duration timeout) {
    std::unique_lock inFlightLock(InFlightLock);
    return threadsEnded_.wait_for(inFlightLock, timeout, [this] { return running_ == 0; });
}

std::vector<int> InFlightReads::GiveUpOverdue(RunState& run, int idleWorker) {
    std::vector<int> givenUp;
    const auto now = Clock::now();
    std::lock_guard inFlightLock(InFlightLock);
    if (sealed_) return givenUp;
    const Duration deadline = DeadlineLocked();
    const bool stopping = run.StopRequested.load() || run.CloseRequested.load();
    bool freed = false;
    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = workers_[i];
        if (!worker.InCall || worker.GivenUp || now - worker.Since <= deadline) continue;
        if (worker.Kind == CallKind::Read) {
            TBlock* block = run.BlockQueue.Find(worker.Claim.Offset);
            if (!stopping && idleWorker < 0 && block) continue;
            if (block) {
                block->Flags &= ~worker.Claim.Bit;
                freed = true;
            }
        } else if (!stopping && run.BlockQueue.Count() != 0) {
            continue;  // an open that hangs holds no block
        }
        worker.GivenUp = true;
        worker.Abandoned = true;
        run.ActiveWorkers.fetch_sub(1, std::memory_order_release);
        givenUp.push_back(static_cast<int>(i));
    }
    if (freed) run.QueueGeneration.fetch_add(1);
    return givenUp;
}

void InFlightReads::TellGivenUp(const std::vector<int>& workers) {
    std::lock_guard inFlightLock(InFlightLock);
    // Said only while the run is on and the call has not come back: a text
    // after the end would land on the row of a later run.
    if (sealed_) return;
    for (const int index : workers) {
        Worker& worker = workers_[static_cast<size_t>(index)];
        if (!worker.GivenUp || worker.Told || !worker.ReportState) continue;
        worker.Told = true;
        try {
            worker.ReportState(kStateNoReply);
        } catch (...) {
            // A report that fails loses one row text.
        }
    }
}

std::optional<BlockClaim> InFlightReads::ClaimSecondRead(RunState& run, int worker, bool peek) {
    // Sources vouch for blocks one reading at a time.
    if (run.CompareSources) return std::nullopt;
    const auto now = Clock::now();
    std::lock_guard inFlightLock(InFlightLock);
    if (sealed_) return std::nullopt;
    const Worker& me = workers_[static_cast<size_t>(worker)];
    TBlock* best = nullptr;
    Worker* bestHolder = nullptr;
    Duration bestLead{};
    for (Worker& holder : workers_) {
        if (&holder == &me || !holder.InCall || holder.GivenUp || holder.Kind != CallKind::Read)
            continue;
        TBlock* block = run.BlockQueue.Find(holder.Claim.Offset);
        if (!block || (block->Flags & kReaderBits) == kReaderBits) continue;
        const Duration elapsed = now - holder.Since;
        const Duration theirs = ExpectedRead(holder, block->Length);
        const Duration mine = ExpectedRead(me, block->Length);
        if (!WorthASecondRead(patience_, elapsed, theirs, mine)) continue;
        // The block whose holder is furthest behind first.
        const Duration lead = std::max(theirs - elapsed, elapsed - theirs);
        if (!best || lead > bestLead) {
            best = block;
            bestHolder = &holder;
            bestLead = lead;
        }
    }
    if (!best) return std::nullopt;
    const uint32_t bit = (best->Flags & kClaimedBit) ? kSecondReaderBit : kClaimedBit;
    if (!peek) {
        best->Flags |= bit;
        bestHolder->ReadTwice = true;
    }
    return BlockClaim{best->Offset, best->Length, bit};
}

bool InFlightReads::ReadTwice(int worker) {
    std::lock_guard inFlightLock(InFlightLock);
    return workers_[static_cast<size_t>(worker)].ReadTwice;
}

Duration InFlightReads::Deadline() {
    std::lock_guard inFlightLock(InFlightLock);
    return DeadlineLocked();
}

Duration InFlightReads::NextLook(Duration cap) {
    std::lock_guard inFlightLock(InFlightLock);
    const bool anyInFlight =
        std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.InCall; });
    return anyInFlight ? std::min<Duration>(cap, kLookInterval) : cap;
}

void InFlightReads::SetPatience(const ReadPatience& patience) {
    std::lock_guard inFlightLock(InFlightLock);
    patience_ = patience;
}

Duration InFlightReads::DeadlineLocked() const {
    return ReadDeadline(patience_, slowestRead_);
}

Duration InFlightReads::ExpectedRead(const Worker& worker, uint32_t length) const {
    if (worker.NsPerByte <= 0) return Duration::zero();
    return std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(worker.NsPerByte * length)));
}

}  // namespace tavrel
