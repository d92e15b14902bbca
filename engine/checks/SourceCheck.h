// A source rewritten in place during a run is not always seen by its
// attributes: network mounts cache them (sshfs for 20 s, SMB clients for
// longer) while direct reads already return the new bytes. So each worker
// also reads back pieces of blocks that its source gave earlier in the run
// and compares them with what it gave then (a fingerprint kept per block):
// now and then while it copies, and once more before it ends. A source found changed, by either
// signal, is given up, and every block it gave in this run is dropped (record, count) and queued
// again: it may have been read after the change. The others copy those blocks, so the file never
// takes its name with them; the workers that are done wait for the last checks of the others before
// they end.
//
// Not in compare mode: there every recorded block was read the same from
// two sources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "SourceGuards.h"
#include "InFlightReads.h"

namespace tavrel {

struct RunState;
class SourceWatch;

// A worker's source is not read again in this run: why, for the end of the
// run if no source is left.
void GiveUpSource(RunState& run, const std::string& path, const std::string& why);

// A worker's last act: counts it out of ActiveWorkers under QueueLock. The
// last one to leave while blocks are still queued and no stop was asked for
// says that no source can deliver them.
void CountOutWorker(RunState& run);

// Takes what the end of the run reports, and leaves the guards ready for
// the next run. Call with QueueLock held, after every worker has ended.
bool TakeNoSourceLeft(RunState& run);

// The blocks one worker gave in this run, and the reads that check them.
class DeliveryCheck {
public:
    // How many pieces the last check reads back.
    static constexpr size_t kFinalPieces = 8;

    // `inFlight` and `worker`: where the run keeps whether this worker is
    // checked, so that the others can wait for it (and not for a worker
    // given up in a hung call).
    DeliveryCheck(RunState& run, FileLayer& files, SourcePath source,
                  std::shared_ptr<InFlightReads> inFlight, int worker);
    ~DeliveryCheck();
    DeliveryCheck(const DeliveryCheck&) = delete;
    DeliveryCheck& operator=(const DeliveryCheck&) = delete;

    // A block this worker read and recorded, with its bytes.
    void Delivered(int64_t offset, uint32_t length, const char* bytes);
    // Whether a look between blocks is due (a few seconds since the last).
    bool Due() const;
    // Asks the source's attributes past every cache, then reads back
    // `pieces` of the blocks it gave through `fd` (an open source, or -1 to
    // open it for the look) and compares them with what it gave. The problem,
    // or empty text when nothing is seen (also when it cannot be read now).
    std::string Look(int fd, SourceWatch& watch, size_t pieces);
    // The source changed: its blocks of this run leave the job file and the
    // counts and go back to the queue. The bytes dropped.
    uint64_t DropDelivered();
    bool Unchecked() const { return unchecked_; }
    // Nothing of this worker is left to check (checked, dropped, or it ends).
    void Settle();
    // The worker was left behind in a hung call: settles without a word to
    // the run, which has ended without it.
    void Forget();
    // The queue is empty and this worker is checked: true when it may end
    // (every other worker is checked too, or the run stops), false when
    // blocks came back to the queue for it to copy. `lookAtOthers` gives up
    // the calls of others that hang past the deadline, now and then.
    bool WaitForPeers(const std::function<void()>& lookAtOthers);

private:
    // The delivered blocks to read back in this look.
    std::vector<size_t> Pick(size_t pieces) const;
    RunState& run_;
    FileLayer& files_;
    const SourcePath source_;
    std::shared_ptr<InFlightReads> inFlight_;
    const int worker_;
    struct Given {
        int64_t Offset = 0;
        uint32_t Length = 0;
        size_t Print = 0;  // fingerprint of the block's first piece
    };
    std::vector<Given> delivered_;  // in the order given
    bool unchecked_ = false;
    size_t looks_ = 0;
    std::chrono::steady_clock::time_point lastLook_;
    ReadBuffer piece_;
};

}  // namespace tavrel
