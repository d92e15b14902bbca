#include "PauseCancel.h"

#include "RunState.h"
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
    std::unique_lock wakeLock(run.WakeLock);
    return run.WakeUp.wait_for(wakeLock, timeout, [&run] {
        return run.ActiveWorkers.load(std::memory_order_acquire) == 0;
    });
}

}  // namespace tavrel

namespace tavrel {

void AbandonWorkers(RunState& run) {
    if (run.Threads) run.Threads->DetachAll();
}

}  // namespace tavrel
