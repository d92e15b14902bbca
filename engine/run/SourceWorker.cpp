#include "SourceWorker.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FileLayer.h"
#include "FinishBlock.h"
#include "InFlightReads.h"
#include "JobFile.h"
#include "OtherJobTmps.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunWorkers.h"
#include "SameFileVoters.h"
#include "SourceCheck.h"
#include "SourceWatch.h"
#include "TargetErrors.h"
#include "TmpWatch.h"
#include "PathParts.h"

namespace tavrel {

namespace {

// With a pause of 0, a failed attempt still waits this long before the next,
// so that a source that never opens does not spin a core.
constexpr auto kRetryGap = std::chrono::milliseconds(100);
// A source whose reads stop short at the same byte this many times in a row,
// with no error, holds less than its size says: it is given up. A share
// that breaks off stops a read short too, but at a different byte each time.
constexpr int kShortStopsToGiveUp = 5;

// An idle worker with pause 0 looks again at least this often while reads
// of others may be given up or read a second time.
constexpr auto kIdleLook = std::chrono::seconds(1);

class Worker {
public:
    Worker(RunState& run, SourceRow row, std::shared_ptr<InFlightReads> inFlight, int me)
        : run_(run),
          row_(std::move(row)),
          files_(run.Files ? *run.Files : DefaultFileLayer()),
          watch_(row_.Probed),
          check_(run, files_, row_.Source(), inFlight, me),
          inFlight_(std::move(inFlight)),
          me_(me),
          // What an open looks at, copied while the run is sure to be on: a
          // worker left behind in a hung open must not read the run state.
          finalPath_(run.TargetPath.value_or(std::string())),
          totalSize_(run.TotalSize),
          pinnedTmp_(run.Tmp.Pinned),
          jobTmps_(run.JobTmps),
          checks_(run.Checks) {}

    void Run() {
        try {
            do Loop();
            while (!MayEnd());
        } catch (...) {
            // Nothing may escape the thread: an unexpected failure ends this
            // worker alone, after giving back what it holds.
            if (inCall_ && EndCall(false) != CallEnd::Kept) claim_.reset();
            if (!leftBehind_ && claim_) ReleaseClaim();
        }
        End();
    }

private:
    enum class PassEnd { Next, Rest, Stop };

    void Loop() {
        buffer_ = files_.NewReadBuffer(run_.BlockBytes);
        if (!buffer_) {
            // Nothing to read into: this worker ends at once, the others go on.
            KeepRunError(run_, "Not enough memory for a read buffer of " +
                                   std::to_string(run_.BlockBytes) + " bytes for " + row_.Path);
            return;
        }
        // A worker left behind in a hung call never looks at the run again.
        while (!leftBehind_ && !run_.StopRequested.load() && !out_) {
            const uint64_t generation = run_.QueueGeneration.load();
            if (source_ < 0) {
                // An open on a hung share can block for a minute. It is made
                // before a block is claimed, so that the others copy every
                // block meanwhile; and only while there is a block to copy.
                const ClaimOutcome free = LookForFreeBlock(run_, row_.Voter);
                if (free == ClaimOutcome::QueueEmpty) return;
                if (free == ClaimOutcome::NoneFree) {
                    const TakeOver takeOver = TakeOverSlowRead(true);
                    if (takeOver == TakeOver::Nothing) RestNoneFree(generation);
                    if (takeOver != TakeOver::SecondRead) continue;
                }
                Report(row_.ReportState, watch_.Changed() ? kStateChanged : kStateOpen);
                if (!OpenSource()) Rest();
                continue;
            }
            ClaimResult claim = ClaimBlock(run_, row_.Voter);
            if (claim.Outcome == ClaimOutcome::QueueEmpty) return;
            if (claim.Outcome == ClaimOutcome::NoneFree) {
                const TakeOver takeOver = TakeOverSlowRead(false);
                if (takeOver == TakeOver::Nothing) RestNoneFree(generation);
                if (takeOver != TakeOver::SecondRead) continue;
            } else {
                block_ = claim.Block;
                claim_ = BlockClaim{block_->Offset, block_->Length, kClaimedBit};
            }
            PassEnd end = CopyBlock();
            if (end == PassEnd::Stop) return;
            if (end == PassEnd::Rest) Rest();
        }
    }

    PassEnd CopyBlock() {
        Report(row_.ReportState, kStateCopy);
        // The read runs outside every lock, so sources are read in parallel.
        // While it is in flight the block may be read by a second reader,
        // recorded and released: only claim_ tells which block it is. The
        // looks at the source after the read belong to the call too: they
        // may hang as well.
        BeginCall(CallKind::Read);
        const bool got = files_.ReadAt(source_, buffer_.get(), claim_->Length, claim_->Offset);
        const int64_t shortStop = got ? -1 : files_.ShortStop(source_);
        const bool read = got && StillTheSameSource();
        switch (EndCall(read)) {
            case CallEnd::LeftBehind:
                return PassEnd::Stop;
            case CallEnd::Rejoined:
                // The block went back to the queue when the read was given up.
                if (got) run_.ReadInVainBytes.fetch_add(claim_->Length);
                CloseSource();
                claim_.reset();
                block_ = nullptr;
                return PassEnd::Rest;
            case CallEnd::Kept:
                break;
        }
        if (!got) NoteShortStop(shortStop);
        if (watch_.Changed()) LeaveChanged(changedProblem_);
        if (!read) {
            CloseSource();
            ReleaseClaim();
            return PassEnd::Rest;
        }
        if (run_.CompareSources) {
            if (const std::optional<PassEnd> end = CastVote()) {
                claim_.reset();
                return *end;
            }
        }

        const int64_t offset = claim_->Offset;
        const uint32_t length = claim_->Length;
        std::unique_lock targetLock(run_.TargetLock);
        block_ = HeldBlock();
        if (!block_) {
            // The other reader of the block recorded it first: these bytes
            // are dropped, and this source did nothing wrong.
            run_.ReadInVainBytes.fetch_add(length);
            claim_.reset();
            return PassEnd::Next;
        }
        const TmpWrite written = WriteBlockToTmp(run_, files_, buffer_.get(), *block_);
        if (written.Lost) StopForLostTmp(run_, written);
        if (const int err = written.Err; err != 0 || written.Lost) {
            const bool passes = err != 0 && TargetErrorPasses(err, run_.TargetOnNetwork) &&
                                !run_.TargetTroubles.Outlasts(run_.RetryPauseMs);
            targetLock.unlock();
            CloseSource();
            ReleaseClaim();
            if (written.Lost) return PassEnd::Stop;
            if (passes) return PassEnd::Rest;
            // No source can mend a full disk, a read-only folder or a share
            // that stays away.
            StopRunWithError(run_, "Unable to write to " + TmpPath() + ": " + std::strerror(err));
            return PassEnd::Stop;
        }
        run_.TargetTroubles.Clear();
        CountOwn(static_cast<int64_t>(block_->Length));
        try {
            FinishBlock(run_, block_);
            block_ = nullptr;
            claim_.reset();
            if (!run_.CompareSources) check_.Delivered(offset, length, buffer_.get());
        } catch (const std::exception& error) {
            // The data is in the .tmp but the job file cannot say so: the row
            // no longer counts the block, and the run stops as a cancel would
            // with the error kept for its end.
            CountOwn(-static_cast<int64_t>(block_->Length));
            targetLock.unlock();
            ReleaseClaim();
            StopRunWithError(run_, error.what());
            return PassEnd::Stop;
        }
        targetLock.unlock();
        if (run_.CompareSources) SettleBallot(offset);
        return PassEnd::Next;
    }

    // Compare mode: the block is written only when another source's vote
    // matches this reading. Otherwise this vote joins the ballot and the
    // block goes back for a source that has not read it; when every source
    // has read it and no two agree, it leaves the queue unrecorded. Nothing
    // when the block is confirmed; else how the pass ends.
    std::optional<PassEnd> CastVote() {
        // Hashed and compared outside every lock.
        const Vote mine{row_.Voter, Sha256Of(buffer_.get(), block_->Length)};
        std::vector<Vote>* ballot = nullptr;
        {
            std::lock_guard queueLock(run_.QueueLock);
            ballot = &run_.Votes.Ballot(block_->Offset);
        }
        // Only the holder of the block's claim changes its ballot, so it is
        // read here without the lock.
        verdict_ = DecideVotes(*ballot, mine, run_.Votes.Voters());
        if (verdict_.What == VoteVerdict::Kind::Confirmed) {
            // The losers are told before the block can leave the queue: a
            // loser that then finds the queue empty ends as outvoted. Their
            // votes go, so a retry after a failed write does not count them
            // twice.
            std::lock_guard queueLock(run_.QueueLock);
            for (const int voter : verdict_.Outvoted) {
                run_.Votes.NoteOutvoted(voter, block_->Offset);
                std::erase_if(*ballot, [voter](const Vote& vote) { return vote.Voter == voter; });
            }
            return std::nullopt;
        }
        {
            std::lock_guard queueLock(run_.QueueLock);
            ballot->push_back(mine);
            // Settled under the lock: a voter may have gone since the verdict.
            if (run_.Votes.Settled(*ballot)) {
                run_.Votes.NoteUndecided(block_->Offset, *ballot);
                run_.Votes.Forget(block_->Offset);
                run_.BlockQueue.Remove(block_);
            } else {
                block_->Flags &= ~kClaimedBit;
            }
            run_.QueueGeneration.fetch_add(1);
        }
        block_ = nullptr;
        WakeBlockWaiters(run_);
        // Straight on to the next block: this source did nothing wrong.
        return PassEnd::Next;
    }

    // After the record of a confirmed block its ballot is done with.
    void SettleBallot(int64_t offset) {
        std::lock_guard queueLock(run_.QueueLock);
        run_.Votes.Forget(offset);
    }

    // A source counts as open only when it holds the job's file: the size of
    // the job, the file the run began with, and not the job's own .tmp or
    // finished file nor any saved job's .tmp. A source that changed never
    // opens again.
    bool OpenSource() {
        if (watch_.Changed()) return false;
        int64_t size = -1;
        std::string problem;
        // The open and the looks at the opened file may hang on a share that
        // stopped answering; they touch nothing of the run.
        BeginCall(CallKind::Open);
        source_ = files_.OpenSource(row_.Source(), size);
        if (source_ >= 0) problem = OpenedProblem(size);
        if (EndCall(source_ >= 0) != CallEnd::Kept) {
            CloseSource();
            return false;
        }
        if (source_ < 0) return false;
        if (watch_.Changed()) {
            CloseSource();
            LeaveChanged(problem);
            return false;
        }
        // Only a call that was kept may touch the run's ballots.
        if (problem.empty()) problem = JoinVoterOfFile(run_, row_.Voter, opened_);
        // A source that holds other bytes than the recorded ones is not used.
        // The sample read and the sum files beside it may hang as the open
        // may: a call of its own, on the checks this worker keeps alive.
        if (problem.empty() && checks_) {
            std::optional<JobDigest> adopted;
            BeginCall(CallKind::Open);
            const bool same =
                CheckOpenedSource(*checks_, files_, row_.Source(), source_, buffer_.get(), adopted);
            if (EndCall(same) != CallEnd::Kept) {
                CloseSource();
                return false;
            }
            if (adopted) AdoptLateDigest(*checks_, *adopted);
            if (!same) problem = "holds other bytes than the job has recorded";
        }
        if (!problem.empty()) {
            CloseSource();
            ReportProblem(problem);
            return false;
        }
        return true;
    }

    std::string OpenedProblem(int64_t size) {
        const std::string& finalPath = finalPath_;
        if (std::string problem = watch_.CheckSize(size, totalSize_); !problem.empty())
            return problem;
        if (files_.SameFile(source_, TmpPathOf(finalPath)) || files_.SameFile(source_, finalPath))
            return "is this job's own temporary or finished file";
        FileFacts facts;
        if (files_.FactsOf(source_, facts) != 0) return "cannot be looked at";
        if (facts.SameFileAs(pinnedTmp_)) return "is this job's own temporary file";
        if (const JobTmp* tmp = JobTmpOf(facts, jobTmps_))
            return "is the temporary file \"" + tmp->Path + "\" of the saved job " + tmp->Job;
        if (const std::optional<JobTmp> tmp = OtherJobTmpOf(files_, row_.Path, facts))
            return OtherJobTmpText(*tmp);
        opened_ = facts;
        return watch_.CheckOpened(facts, files_.OnFuse(source_));
    }

    // After a read: bytes read from a file that changed meanwhile are not
    // the job's, nor are the blocks it gave since the change.
    bool StillTheSameSource() {
        shortStops_ = 0;
        FileFacts facts;
        std::string problem = files_.FactsOf(source_, facts) == 0
                                  ? watch_.CheckAfterRead(facts)
                                  : std::string("cannot be looked at");
        if (problem.empty() && check_.Due()) problem = check_.Look(source_, watch_, 1);
        if (problem.empty()) return true;
        // Inside the read's call: a changed source is left once the call is
        // known to be kept (LeaveChanged touches the run).
        if (watch_.Changed())
            changedProblem_ = problem;
        else
            ReportProblem(problem);
        return false;
    }

    // The source is given up for the rest of the run; the blocks it gave in
    // this run are queued again for the others.
    void LeaveChanged(const std::string& problem) {
        ReportProblem(problem);
        Report(row_.ReportState, kStateChanged);
        if (const uint64_t dropped = check_.DropDelivered(); dropped != 0) {
            CountOwn(-static_cast<int64_t>(dropped));
        }
        GiveUpSource(run_, row_.Path, problem);
        out_ = true;
    }

    // After a failed read: a source that keeps ending at the same byte with
    // no error holds less than its size says, and never will.
    void NoteShortStop(int64_t stop) {
        if (stop < 0) return;
        shortStops_ = stop == lastShortStop_ ? shortStops_ + 1 : 1;
        lastShortStop_ = stop;
        if (shortStops_ < kShortStopsToGiveUp) return;
        const std::string problem = "reads end at byte " + std::to_string(stop) + " of its " +
                                    std::to_string(totalSize_) + " with no error, " +
                                    std::to_string(shortStops_) +
                                    " times in a row; it is no longer read";
        ReportProblem(problem);
        GiveUpSource(run_, row_.Path, problem);
        out_ = true;
    }

    // The loop is over. Unless the source is given up, the blocks it gave
    // are read back once more; then the worker waits until the others are
    // checked too, and goes back to copying if their blocks came back. The
    // read-back is a call that may hang like any other.
    bool MayEnd() {
        if (leftBehind_) {
            check_.Forget();
            return true;
        }
        if (out_ || !buffer_ || run_.CloseRequested.load()) return true;
        if (check_.Unchecked()) {
            // As an open: it holds no block, and is given up once the
            // others have nothing left to copy.
            BeginCall(CallKind::Open);
            const std::string problem = check_.Look(source_, watch_, DeliveryCheck::kFinalPieces);
            switch (EndCall(true)) {
                case CallEnd::LeftBehind:
                    check_.Forget();
                    return true;
                case CallEnd::Rejoined:
                    // Given up: its blocks stand as read; nothing more is asked of it.
                    CloseSource();
                    check_.Settle();
                    return true;
                case CallEnd::Kept:
                    break;
            }
            if (!problem.empty()) {
                CloseSource();
                LeaveChanged(problem);
                return true;
            }
            check_.Settle();
        }
        return check_.WaitForPeers([this] { TakeOverSlowRead(true); });
    }

    // The row's Read: the bytes this source delivered in the run, over
    // every file of a folder run.
    void CountOwn(int64_t bytes) {
        ownBytes_ += bytes;
        const int64_t shown =
            row_.ReadTotal ? row_.ReadTotal->fetch_add(bytes) + bytes : ownBytes_;
        Report(row_.ReportRead, std::to_string(shown));
    }

    void ReportProblem(const std::string& problem) {
        // Said once the call is back, and only if the run still is this one's.
        if (inCall_) {
            heldProblems_.push_back(problem);
            return;
        }
        if (problem == lastProblem_) return;
        lastProblem_ = problem;
        Report(row_.ReportProblem, problem);
    }

    std::string TmpPath() const { return TmpPathOf(*run_.TargetPath); }

    // Gives back the claim in hand. The block is looked up: while this
    // worker read it, a second reader may have recorded and released it.
    void ReleaseClaim() {
        {
            std::lock_guard queueLock(run_.QueueLock);
            if (TBlock* block = run_.BlockQueue.Find(claim_->Offset)) block->Flags &= ~claim_->Bit;
            run_.QueueGeneration.fetch_add(1);
        }
        WakeBlockWaiters(run_);
        claim_.reset();
        block_ = nullptr;
    }

    // Under TargetLock: the block of the claim in hand, unless the other
    // reader of it has recorded it (then null). No one else clears this
    // worker's bit once its read is back. A block read once cannot have left
    // the queue: then QueueLock is not needed (a pause lets the block be
    // written, and holds only its record).
    TBlock* HeldBlock() {
        if (block_ && !inFlight_->ReadTwice(me_)) return block_;
        std::lock_guard queueLock(run_.QueueLock);
        TBlock* block = run_.BlockQueue.Find(claim_->Offset);
        return block && (block->Flags & claim_->Bit) != 0 ? block : nullptr;
    }

    // The open or read about to start may not come back; see InFlightReads.h.
    void BeginCall(CallKind kind) {
        inFlight_->Begin(me_, kind, kind == CallKind::Read ? *claim_ : BlockClaim{});
        inCall_ = true;
        if (row_.CallsOut) row_.CallsOut->fetch_add(1);
    }

    CallEnd EndCall(bool ok) {
        inCall_ = false;
        if (row_.CallsOut) row_.CallsOut->fetch_sub(1);
        const CallEnd end = inFlight_->End(run_, me_, ok);
        std::vector<std::string> held = std::move(heldProblems_);
        heldProblems_.clear();
        if (end == CallEnd::LeftBehind) {
            leftBehind_ = true;
            return end;
        }
        for (const std::string& problem : held) ReportProblem(problem);
        return end;
    }

    enum class TakeOver { Nothing, Freed, SecondRead };

    // This worker has nothing to claim. Reads of others past the deadline are
    // given up (their blocks come free: claim again), or a block held by a
    // far slower worker is read as well (claimed now, or only looked for
    // while the source is still to be opened).
    TakeOver TakeOverSlowRead(bool peek) {
        std::vector<int> givenUp;
        std::optional<BlockClaim> second;
        {
            std::lock_guard queueLock(run_.QueueLock);
            givenUp = inFlight_->GiveUpOverdue(run_, me_);
            if (givenUp.empty()) second = inFlight_->ClaimSecondRead(run_, me_, peek);
        }
        if (!givenUp.empty()) {
            inFlight_->TellGivenUp(givenUp);
            WakeWorkers(run_);
            return TakeOver::Freed;
        }
        if (!second) return TakeOver::Nothing;
        if (!peek) {
            claim_ = second;
            block_ = nullptr;
        }
        return TakeOver::SecondRead;
    }

    void CloseSource() {
        if (source_ >= 0) files_.CloseSource(source_);
        source_ = -1;
    }

    // The pause after a failed attempt. Cancel lets it run out; only a close
    // cuts it short.
    void Rest() {
        if (leftBehind_ || out_) return;  // nothing to wait for
        const int32_t pauseMs = run_.RetryPauseMs;
        if (pauseMs <= 0) {
            // Not a rest ("Wait" is not shown), only a breath between
            // attempts; a cancel ends it at once.
            std::unique_lock wakeLock(run_.WakeLock);
            run_.WakeUp.wait_for(wakeLock, kRetryGap, [this] {
                return run_.StopRequested.load() || run_.CloseRequested.load();
            });
            return;
        }
        // A changed source keeps saying so: it will not be read again.
        if (!watch_.Changed()) Report(row_.ReportState, kStateWait);
        std::unique_lock wakeLock(run_.WakeLock);
        run_.WakeUp.wait_for(wakeLock, std::chrono::milliseconds(pauseMs),
                             [this] { return run_.CloseRequested.load(); });
    }

    // The rest after finding every block held, in a folder run: as after a
    // failure, but cut short once every block is recorded. Nothing is left
    // for this worker then, and the next file should not wait a whole pause
    // for it to notice. (A single file's run sleeps the rest out.)
    void RestUnlessAllDone() {
        if (leftBehind_ || out_) return;
        if (!watch_.Changed()) Report(row_.ReportState, kStateWait);
        std::unique_lock wakeLock(run_.WakeLock);
        // Counted as a block waiter, so that the last FinishBlock wakes it.
        run_.BlockWaiters.fetch_add(1);
        run_.WakeUp.wait_for(wakeLock, std::chrono::milliseconds(run_.RetryPauseMs), [this] {
            return run_.CloseRequested.load() || run_.DoneBytes.load() >= run_.TotalSize;
        });
        run_.BlockWaiters.fetch_sub(1);
    }

    // Every block is held by another worker. With a pause, rest as after a
    // failure; without one, wait for a block to come free (or for the end)
    // instead of spinning on QueueLock.
    void RestNoneFree(uint64_t generation) {
        if (run_.RetryPauseMs > 0) {
            if (run_.RestEndsWithTheFile)
                RestUnlessAllDone();
            else
                Rest();
            return;
        }
        // Reads of others in flight may come due to be given up or read
        // again: looked at again after a while even if nothing changes.
        const auto look = inFlight_->NextLook(kIdleLook);
        std::unique_lock wakeLock(run_.WakeLock);
        run_.BlockWaiters.fetch_add(1);
        run_.WakeUp.wait_for(wakeLock, look, [this, generation] {
            return run_.QueueGeneration.load() != generation || run_.StopRequested.load() ||
                   run_.CloseRequested.load();
        });
        run_.BlockWaiters.fetch_sub(1);
    }

    void End() {
        CloseSource();
        buffer_.reset();
        // Given up and left behind: the run has ended or is ending without
        // this worker, which says and counts nothing.
        if (leftBehind_) return;
        const bool outvoted = run_.CompareSources && run_.Votes.LostAVote(row_.Voter);
        Report(row_.ReportState, outvoted ? kStateOutvoted : kStateDone);
        check_.Settle();
        CountOutWorker(run_);
        // Lets a waiting close or driver see the count fall.
        WakeWorkers(run_);
    }

    template <typename Text>
    static void Report(const std::function<void(const std::string&)>& report, const Text& text) {
        if (!report) return;
        try {
            report(std::string(text));
        } catch (...) {
            // A report that fails loses one row text, never the block.
        }
    }

    RunState& run_;
    SourceRow row_;
    FileLayer& files_;
    SourceWatch watch_;
    DeliveryCheck check_;
    bool out_ = false;            // the source is given up for this run
    std::string changedProblem_;  // why, when a read found it changed
    int64_t lastShortStop_ = -1;
    int shortStops_ = 0;  // reads in a row that ended at lastShortStop_
    std::string lastProblem_;
    FileFacts opened_;  // the file the last open found
    ReadBuffer buffer_;
    int source_ = -1;
    int64_t ownBytes_ = 0;
    std::shared_ptr<InFlightReads> inFlight_;
    int me_ = 0;
    const std::string finalPath_;
    const int64_t totalSize_ = 0;
    const FileFacts pinnedTmp_;
    const std::vector<JobTmp> jobTmps_;
    const std::shared_ptr<RunChecks> checks_;  // null when the run checks nothing
    bool inCall_ = false;
    bool leftBehind_ = false;
    std::vector<std::string> heldProblems_;  // found during a call, said after it
    std::optional<BlockClaim> claim_;        // the block in hand
    TBlock* block_ = nullptr;  // its entry, valid only while it cannot leave the queue
    VoteVerdict verdict_;      // the vote on the block in hand, in compare mode
};

}  // namespace

void SourceWorker(RunState& run, SourceRow row) {
    // The run's calls in flight, kept alive for as long as this thread runs.
    std::shared_ptr<InFlightReads> inFlight =
        run.Threads ? run.Threads->InFlight : std::make_shared<InFlightReads>();
    inFlight->SetPatience(run.Patience);
    const int me = inFlight->Join(row.ReportState);
    Worker(run, std::move(row), inFlight, me).Run();
    inFlight->ThreadEnds(me);
}

}  // namespace tavrel
