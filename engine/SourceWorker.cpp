#include "SourceWorker.h"

#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "FileLayer.h"
#include "JobFile.h"
#include "RunState.h"

namespace tavrel {

namespace {

// Page-aligned, as direct reads like their buffers.
constexpr std::align_val_t kBufferAlignment{4096};

struct AlignedDelete {
    void operator()(char* buffer) const { ::operator delete[](buffer, kBufferAlignment); }
};
using ReadBuffer = std::unique_ptr<char[], AlignedDelete>;

ReadBuffer NewReadBuffer(int32_t bytes) {
    if (bytes <= 0) return nullptr;
    return ReadBuffer(static_cast<char*>(
        ::operator new[](static_cast<size_t>(bytes), kBufferAlignment, std::nothrow)));
}

class Worker {
public:
    Worker(RunState& run, SourceRow row)
        : run_(run), row_(std::move(row)), files_(run.Files ? *run.Files : DefaultFileLayer()) {}

    void Run() {
        try {
            Loop();
        } catch (...) {
            // Nothing may escape the thread: an unexpected failure ends this
            // worker alone, after giving back what it holds.
            if (block_) GiveBack();
        }
        End();
    }

private:
    enum class PassEnd { Next, Rest, Stop };

    void Loop() {
        buffer_ = NewReadBuffer(run_.BlockBytes);
        if (!buffer_) return;  // nothing to read into: end at once
        while (!run_.StopRequested.load()) {
            const uint64_t generation = run_.QueueGeneration.load();
            ClaimResult claim = ClaimBlock(run_);
            if (claim.Outcome == ClaimOutcome::QueueEmpty) return;
            if (claim.Outcome == ClaimOutcome::NoneFree) {
                RestNoneFree(generation);
                continue;
            }
            block_ = claim.Block;
            PassEnd end = CopyBlock();
            if (end == PassEnd::Stop) return;
            if (end == PassEnd::Rest) Rest();
        }
    }

    PassEnd CopyBlock() {
        if (source_ < 0) {
            Report(row_.ReportState, kStateOpen);
            int64_t size = 0;
            source_ = files_.OpenSource(row_.Path, size);
            if (source_ < 0) {
                GiveBack();
                return PassEnd::Rest;
            }
        }
        Report(row_.ReportState, kStateCopy);
        // The read runs outside every lock, so sources are read in parallel.
        if (!files_.ReadAt(source_, buffer_.get(), block_->Length, block_->Offset)) {
            CloseSource();
            GiveBack();
            return PassEnd::Rest;
        }

        std::unique_lock targetLock(run_.TargetLock);
        if (!WriteTarget()) {
            targetLock.unlock();
            CloseSource();
            GiveBack();
            return PassEnd::Rest;
        }
        ownBytes_ += block_->Length;
        Report(row_.ReportRead, std::to_string(ownBytes_));
        try {
            FinishBlock(run_, block_);
            block_ = nullptr;
        } catch (const std::exception& error) {
            // The data is in the .tmp but the job file cannot say so: stop the
            // run as a cancel would and keep the error for its end.
            targetLock.unlock();
            {
                std::lock_guard queueLock(run_.QueueLock);
                if (run_.RecordError.empty()) run_.RecordError = error.what();
            }
            GiveBack();
            run_.StopRequested.store(true);
            WakeWorkers(run_);
            return PassEnd::Stop;
        }
        return PassEnd::Next;
    }

    // Under TargetLock: the target is opened, written, synced and closed for
    // every block, so the block is on disk before its record is written and
    // at most one handle of the file is ever open.
    bool WriteTarget() {
        const int target = files_.OpenTarget(*run_.TargetPath + ".tmp");
        if (target < 0) return false;
        const bool written =
            files_.WriteAt(target, buffer_.get(), block_->Length, block_->Offset) &&
            files_.SyncTarget(target);
        const bool closed = files_.CloseTarget(target);
        return written && closed;
    }

    void GiveBack() {
        GiveBackBlock(run_, block_);
        block_ = nullptr;
    }

    void CloseSource() {
        if (source_ >= 0) files_.CloseSource(source_);
        source_ = -1;
    }

    // The pause after a failed attempt. Cancel lets it run out; only a close
    // cuts it short.
    void Rest() {
        const int32_t pauseMs = run_.RetryPauseMs;
        if (pauseMs <= 0) return;
        Report(row_.ReportState, kStateWait);
        std::unique_lock wakeLock(run_.WakeLock);
        run_.WakeUp.wait_for(wakeLock, std::chrono::milliseconds(pauseMs),
                             [this] { return run_.CloseRequested.load(); });
    }

    // Every block is held by another worker. With a pause, rest as after a
    // failure; without one, wait for a block to come free (or for the end)
    // instead of spinning on QueueLock.
    void RestNoneFree(uint64_t generation) {
        if (run_.RetryPauseMs > 0) {
            Rest();
            return;
        }
        std::unique_lock wakeLock(run_.WakeLock);
        run_.BlockWaiters.fetch_add(1);
        run_.WakeUp.wait(wakeLock, [this, generation] {
            return run_.QueueGeneration.load() != generation || run_.StopRequested.load() ||
                   run_.CloseRequested.load();
        });
        run_.BlockWaiters.fetch_sub(1);
    }

    void End() {
        CloseSource();
        buffer_.reset();
        Report(row_.ReportState, kStateDone);
        {
            std::lock_guard queueLock(run_.QueueLock);
            run_.ActiveWorkers.fetch_sub(1, std::memory_order_release);
        }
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
    ReadBuffer buffer_;
    int source_ = -1;
    uint64_t ownBytes_ = 0;
    TBlock* block_ = nullptr;
};

}  // namespace

void SourceWorker(RunState& run, SourceRow row) {
    Worker(run, std::move(row)).Run();
}

}  // namespace tavrel
