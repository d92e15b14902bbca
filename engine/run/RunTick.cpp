#include "RunTick.h"

#include "JobFile.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunWorkers.h"

namespace tavrel {

RunTickResult RunTick(RunState& run, uint64_t elapsedMs) {
    RunTickResult tick;
    // The records of this tick (also those finished after a pause began)
    // reach the disk off this thread.
    if (run.Jobs) run.Jobs->RequestSync();
    if (run.Paused) return tick;
    tick.Ticked = true;
    run.ElapsedMs += elapsedMs;
    GiveUpHungCalls(run);
    // Acquire pairs with each worker's count-out: when this reads 0, the
    // counters below hold every block that any worker recorded.
    tick.Ended = RunCanEnd(run);
    if (run.TargetPath && run.TotalSize > 0 && run.ElapsedMs > 0) {
        tick.HasStatus = true;
        tick.Status = ComputeRunStatus(run.SessionBytes.load(), run.DoneBytes.load(),
                                       run.ResumedBytes, run.TotalSize, run.ElapsedMs);
    }
    return tick;
}

bool RunCanEnd(RunState& run) {
    // A finished file waits for its checksum's tail before the end; the
    // hasher wakes the run when it is done.
    if (run.ActiveWorkers.load(std::memory_order_acquire) != 0 || ChecksumPending(run))
        return false;
    // Sealed together with the count it saw, so that no given-up worker
    // counts itself back in between this answer and the end of the run.
    return !run.Threads || run.Threads->InFlight->SealIfIdle(run);
}

void GiveUpHungCalls(RunState& run) {
    if (!run.Threads) return;
    InFlightReads& inFlight = *run.Threads->InFlight;
    std::vector<int> givenUp;
    {
        std::lock_guard queueLock(run.QueueLock);
        givenUp = inFlight.GiveUpOverdue(run, -1);
    }
    if (givenUp.empty()) return;
    inFlight.TellGivenUp(givenUp);
    WakeWorkers(run);
}

}  // namespace tavrel
