// Opens and reads of sources that may never come back. A share can hang
// (sshfs without a keep-alive, an NFS hard mount): a call into it then
// blocks for minutes or for ever. Every open and read a worker makes is
// noted here as it starts and as it ends. A call that has been in flight
// longer than the run's deadline is given up when it holds up the run: its
// block goes back to the queue and its worker no longer counts among the
// active ones, so the run can finish, or stop, without it. If the call ever
// comes back, its bytes are thrown away; the worker rejoins a run that goes
// on (as after a failed read) and touches nothing of a run that has ended.
//
// The same notes tell how fast each worker reads, so that a worker with
// nothing to claim can read a block held by a far slower one as well; the
// first complete read is recorded, the other dropped.
//
// One object per run, shared by the run's workers: a worker left behind in
// a hung call keeps it alive and finds out here, and only here, whether its
// run is still on. Locking: InFlightLock guards everything below; it is
// taken after QueueLock and WakeLock (never before them), and nothing is
// taken under it but what a row's report takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {

struct RunState;
struct TBlock;

// State text of a row whose open or read was given up.
inline constexpr const char* kStateNoReply = "No reply";

// How patient a run is with its sources. Tests shorten it.
struct ReadPatience {
    using Duration = std::chrono::steady_clock::duration;
    // No call is given up sooner, however fast the reads have been.
    Duration DeadlineFloor = std::chrono::seconds(5);
    // The deadline is this many times the slowest successful read so far.
    int DeadlineFactor = 4;
    // A second read of a block whose reader is not known to be slow starts
    // only once its read has taken this long, and twice as long as it should.
    Duration StallFloor = std::chrono::seconds(1);
};

// The deadline for a call, given the slowest successful block read so far.
std::chrono::steady_clock::duration ReadDeadline(const ReadPatience& patience,
                                                 std::chrono::steady_clock::duration slowest);

// Whether a worker that would read a block in `mine` should read it as well
// while its holder has been reading it for `elapsed` and would take `theirs`
// (zero when not known yet): when the holder is far slower and still far from
// done, or when its read has stalled.
bool WorthASecondRead(const ReadPatience& patience, std::chrono::steady_clock::duration elapsed,
                      std::chrono::steady_clock::duration theirs,
                      std::chrono::steady_clock::duration mine);

enum class CallKind { Open, Read };

// How a call ended for the worker that made it.
enum class CallEnd {
    Kept,      // not given up: the worker goes on with what it got
    Rejoined,  // given up, and the run goes on: drop what came back, go on as
               // after a failure; the worker counts among the active ones again
    LeftBehind // given up, and the run has ended or is stopping: touch nothing
               // of it, say nothing, and end
};

// A block that a worker claimed: which one, and which of its two reader
// bits is this worker's.
struct BlockClaim {
    int64_t Offset = 0;
    uint32_t Length = 0;
    uint32_t Bit = 0;
};

class InFlightReads {
public:
    using Clock = std::chrono::steady_clock;

    // A worker thread joins as it starts; the index names it from then on.
    // `reportState` tells its row that a call was given up.
    int Join(std::function<void(const std::string&)> reportState);
    // The worker's thread is about to end: its last touch of this object.
    void ThreadEnds(int worker);

    void Begin(int worker, CallKind kind, const BlockClaim& claim = {});
    // `ok`: a read came back whole (it counts for the deadline and the
    // worker's speed). Takes run.StopRequested and counts the worker back in
    // only while the run is on.
    CallEnd End(RunState& run, int worker, bool ok);

    // The run is over: no given-up worker rejoins from now on. Seals when no
    // worker is active; true once sealed.
    bool SealIfIdle(RunState& run);
    // The end of the run has begun: seals whatever is active.
    void SealNow();
    bool Sealed();
    // Whether the thread is a worker given up in a call that it has not come
    // back from to rejoin: it is not waited for.
    bool LeftBehind(std::thread::id thread);
    // Threads of this run's workers that have not ended yet.
    int ThreadsRunning();
    // Waits up to `timeout` until every worker thread of the run has ended.
    bool WaitThreadsEnded(Clock::duration timeout);

    // Under QueueLock: gives up the calls in flight longer than the deadline
    // that hold up the run. A read is given up when `idleWorker` (>= 0) has
    // nothing to claim, or the run is stopping, or its block is recorded; an
    // open when the run is stopping or no block is left. Returns the workers
    // given up, whose rows are told by TellGivenUp after QueueLock is let go.
    std::vector<int> GiveUpOverdue(RunState& run, int idleWorker);
    void TellGivenUp(const std::vector<int>& workers);

    // Under QueueLock: a block held by a worker far slower than `worker`, for
    // `worker` to read as well; claims its free reader bit unless `peek`.
    // Never in compare mode.
    std::optional<BlockClaim> ClaimSecondRead(RunState& run, int worker, bool peek = false);
    // After its read has come back: whether the worker's block had a second
    // reader during it (then it may have left the queue meanwhile).
    bool ReadTwice(int worker);

    // Whether the worker holds blocks of this run that its source was not
    // read back on since (see SourceCheck.h). Workers that are done wait
    // for those of the others, but never for one given up in a call.
    void SetUnchecked(int worker, bool unchecked);
    int UncheckedActive();

    // The current deadline (for tests and the wait of an idle worker).
    Clock::duration Deadline();
    // How long until the next call in flight could be given up or read by a
    // second reader, at most `cap`.
    Clock::duration NextLook(Clock::duration cap);

    void SetPatience(const ReadPatience& patience);

private:
    struct Worker {
        std::thread::id Thread;
        std::function<void(const std::string&)> ReportState;
        bool Running = true;
        bool InCall = false;
        CallKind Kind = CallKind::Open;
        BlockClaim Claim;
        Clock::time_point Since;
        bool GivenUp = false;    // the run went on without this call
        bool Told = false;       // its row said so
        bool Abandoned = false;  // given up and not counted back in
        bool ReadTwice = false;  // its block has another reader
        bool Unchecked = false;  // see SetUnchecked
        // Nanoseconds per byte of its successful reads (a moving average);
        // 0 until the first.
        double NsPerByte = 0;
    };
    Clock::duration DeadlineLocked() const;
    Clock::duration ExpectedRead(const Worker& worker, uint32_t length) const;

    std::mutex InFlightLock;
    std::condition_variable threadsEnded_;
    std::deque<Worker> workers_;  // by index; a deque keeps references stable
    bool sealed_ = false;
    int running_ = 0;
    Clock::duration slowestRead_{};
    ReadPatience patience_;
};

}  // namespace tavrel
