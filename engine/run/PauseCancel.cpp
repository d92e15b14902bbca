#include "PauseCancel.h"

#include <algorithm>

#include "RunState.h"
#include "RunTick.h"
#include "RunWorkers.h"

namespace tavrel {

void PauseRun(RunState& run) {
    // Held across window events until ResumeRun: every worker stops at its
    // next use of the queue.
    run.QueueLock.lock();
    run.Paused = true;
}

void ResumeRun(RunState& run) {
    run.Paused = false;
    run.QueueLock.unlock();
}

void CancelRun(RunState& run) {
    run.StopRequested.store(true);
    // Workers waiting for a free block see the cancel at once; a rest is
    // still slept out.
    WakeWorkers(run);
}

bool StopRunForClose(RunState& run, std::chrono::milliseconds timeout) {
    run.StopRequested.store(true);
    run.CloseRequested.store(true);
    WakeWorkers(run);
    // A worker in a call that does not come back is given up once the call
    // is past the run's deadline, so the wait is looked at now and then.
    constexpr auto kLook = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        GiveUpHungCalls(run);
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock wakeLock(run.WakeLock);
        const bool ended = run.WakeUp.wait_for(
            wakeLock, std::max(std::chrono::steady_clock::duration::zero(),
                               std::min<std::chrono::steady_clock::duration>(kLook, until - now)),
            [&run] { return run.ActiveWorkers.load(std::memory_order_acquire) == 0; });
        if (ended) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace tavrel

namespace tavrel {

void AbandonWorkers(RunState& run) {
    if (run.Threads) run.Threads->DetachAll();
}

}  // namespace tavrel
