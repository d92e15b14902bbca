#include "SourceCheck.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string_view>

#include "JobFile.h"
#include "RunChecks.h"
#include "RunState.h"
#include "SourceWatch.h"

namespace tavrel {

namespace {

// How much of a block a look reads back: from its start, where a rewrite
// that covers the block shows, and little enough for a slow share.
constexpr uint32_t kPieceBytes = 64 * 1024;
// Between looks while copying: a reopen and one piece cost a few round
// trips, about 1% of a slow share's time at this pace.
constexpr auto kLookEvery = std::chrono::seconds(4);
// The first blocks a source gave were the likeliest to be read before a
// change; a look always includes some of them.
constexpr size_t kEarliest = 3;

// Of the first piece of a block: a look reads back that piece. Not a
// checksum: it only has to tell this run's bytes from a rewrite's.
size_t Fingerprint(const char* bytes, uint32_t length) {
    return std::hash<std::string_view>{}(std::string_view(bytes, std::min(length, kPieceBytes)));
}

// "ofs_<offset>" among `offsets`.
bool RecordOf(const std::string& foldedKey, const std::set<int64_t>& offsets) {
    constexpr std::string_view kPrefix = "ofs_";
    if (foldedKey.rfind(kPrefix, 0) != 0) return false;
    int64_t offset = 0;
    const char* first = foldedKey.data() + kPrefix.size();
    const char* last = foldedKey.data() + foldedKey.size();
    const auto [end, ec] = std::from_chars(first, last, offset);
    return ec == std::errc() && end == last && offsets.count(offset) != 0;
}

}  // namespace

void GiveUpSource(RunState& run, const std::string& path, const std::string& why) {
    std::lock_guard givenUpLock(run.Guards.GivenUpLock);
    run.Guards.GivenUp.push_back("\"" + path + "\" " + why);
}

void CountOutWorker(RunState& run) {
    std::lock_guard queueLock(run.QueueLock);
    const int32_t left = run.ActiveWorkers.fetch_sub(1, std::memory_order_release) - 1;
    if (left != 0 || run.StopRequested.load() || run.BlockQueue.Count() == 0) return;
    std::string why;
    {
        std::lock_guard givenUpLock(run.Guards.GivenUpLock);
        for (const std::string& source : run.Guards.GivenUp)
            why += (why.empty() ? "" : "; ") + source;
    }
    // Left for another reason (no read buffer): that reason stands.
    if (why.empty() || !run.RunError.empty()) return;
    run.RunError = "No source can deliver the rest of the file: " + why;
    run.Guards.NoSourceLeft = true;
}

bool TakeNoSourceLeft(RunState& run) {
    const bool none = run.Guards.NoSourceLeft;
    run.Guards.NoSourceLeft = false;
    std::lock_guard givenUpLock(run.Guards.GivenUpLock);
    run.Guards.GivenUp.clear();
    return none;
}

DeliveryCheck::DeliveryCheck(RunState& run, FileLayer& files, SourcePath source,
                             std::shared_ptr<InFlightReads> inFlight, int worker)
    : run_(run),
      files_(files),
      source_(std::move(source)),
      inFlight_(std::move(inFlight)),
      worker_(worker) {}

DeliveryCheck::~DeliveryCheck() {
    Settle();
}

void DeliveryCheck::Delivered(int64_t offset, uint32_t length, const char* bytes) {
    if (delivered_.empty()) lastLook_ = std::chrono::steady_clock::now();
    delivered_.push_back({offset, length, Fingerprint(bytes, length)});
    if (!unchecked_) {
        unchecked_ = true;
        inFlight_->SetUnchecked(worker_, true);
    }
}

bool DeliveryCheck::Due() const {
    return unchecked_ && std::chrono::steady_clock::now() - lastLook_ >= kLookEvery;
}

std::vector<size_t> DeliveryCheck::Pick(size_t pieces) const {
    const size_t count = delivered_.size();
    std::vector<size_t> picked;
    if (pieces >= count) {
        for (size_t i = 0; i < count; ++i) picked.push_back(i);
        return picked;
    }
    if (pieces == 1) {
        // Between blocks: one of the earliest, or one from anywhere, in turn.
        const size_t turn = looks_ / 2;
        picked.push_back(looks_ % 2 == 0 ? turn % std::min(count, kEarliest)
                                         : (turn * 2654435761u) % count);
        return picked;
    }
    // The earliest, then the rest spread evenly over the later ones.
    const size_t earliest = std::min(kEarliest, pieces);
    for (size_t i = 0; i < earliest; ++i) picked.push_back(i);
    const size_t spread = pieces - earliest;
    for (size_t i = 1; i <= spread; ++i)
        picked.push_back(earliest + (count - earliest) * i / (spread + 1));
    return picked;
}

std::string DeliveryCheck::Look(int fd, SourceWatch& watch, size_t pieces) {
    lastLook_ = std::chrono::steady_clock::now();
    FileFacts fresh;
    if (files_.FreshFactsAt(source_, fresh) == 0) {
        std::string problem = watch.CheckFresh(fresh);
        if (!problem.empty()) return problem;
    }
    if (delivered_.empty()) return {};
    if (!piece_) piece_ = files_.NewReadBuffer(static_cast<int32_t>(kPieceBytes));
    if (!piece_) return {};
    const bool ownOpen = fd < 0;
    if (ownOpen) {
        int64_t size = 0;
        fd = files_.OpenSource(source_, size);
        if (fd < 0) return {};  // cannot tell now
    }
    std::string problem;
    for (const size_t index : Pick(pieces)) {
        const Given& given = delivered_[index];
        const uint32_t bytes = std::min(given.Length, kPieceBytes);
        // Cannot tell now: the share may be down.
        if (!files_.ReadAt(fd, piece_.get(), bytes, given.Offset)) break;
        if (Fingerprint(piece_.get(), bytes) != given.Print) {
            watch.MarkChanged();
            problem = SourceWatch::NewBytesAt(given.Offset);
            break;
        }
    }
    ++looks_;
    if (ownOpen) files_.CloseSource(fd);
    return problem;
}

uint64_t DeliveryCheck::DropDelivered() {
    uint64_t bytes = 0;
    std::set<int64_t> offsets;
    for (const Given& given : delivered_) {
        offsets.insert(given.Offset);
        bytes += given.Length;
    }
    if (!offsets.empty()) {
        std::string failure;
        {
            // The order of every writer: TargetLock, then QueueLock.
            std::lock_guard targetLock(run_.TargetLock);
            std::lock_guard queueLock(run_.QueueLock);
            try {
                run_.Jobs->EraseKeys(run_.RunSection,
                                     [&offsets](const std::string& key, std::string_view) {
                                         return RecordOf(key, offsets);
                                     });
            } catch (const std::exception& error) {
                failure = error.what();
            }
            run_.DoneBytes.fetch_sub(static_cast<int64_t>(bytes));
            run_.SessionBytes.fetch_sub(static_cast<int64_t>(bytes));
            for (const Given& given : delivered_)
                run_.BlockQueue.Insert(
                    std::make_unique<TBlock>(TBlock{given.Offset, given.Length, 0}));
            if (run_.Checks) run_.Checks->Hash.Dropped(*offsets.begin(), offsets);
            run_.QueueGeneration.fetch_add(1);
        }
        // Records that stay would make the next Go take wrong blocks for done.
        if (!failure.empty())
            StopRunWithError(run_, failure + ", so the records of the blocks that \"" + source_.Path +
                                       "\" gave after it changed could not be dropped");
        WakeWorkers(run_);
    }
    delivered_.clear();
    Settle();
    return bytes;
}

void DeliveryCheck::Settle() {
    if (!unchecked_) return;
    unchecked_ = false;
    inFlight_->SetUnchecked(worker_, false);
    WakeWorkers(run_);
}

void DeliveryCheck::Forget() {
    if (!unchecked_) return;
    unchecked_ = false;
    inFlight_->SetUnchecked(worker_, false);
}

bool DeliveryCheck::WaitForPeers(const std::function<void()>& lookAtOthers) {
    const auto settled = [this] {
        return inFlight_->UncheckedActive() == 0 || run_.StopRequested.load() ||
               run_.CloseRequested.load();
    };
    for (;;) {
        // A stopped run copies nothing more: there is nothing to wait for.
        if (run_.StopRequested.load() || run_.CloseRequested.load()) return true;
        const uint64_t generation = run_.QueueGeneration.load();
        if (LookForFreeBlock(run_) != ClaimOutcome::QueueEmpty) return false;
        // A peer hung in its last look is given up after the deadline.
        lookAtOthers();
        const auto look = inFlight_->NextLook(std::chrono::seconds(1));
        std::unique_lock wakeLock(run_.WakeLock);
        if (settled()) return true;
        run_.WakeUp.wait_for(wakeLock, look, [&] {
            return settled() || run_.QueueGeneration.load() != generation;
        });
    }
}

}  // namespace tavrel
