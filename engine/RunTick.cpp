#include "RunTick.h"

#include "JobFile.h"
#include "RunState.h"

namespace tavrel {

RunTickResult RunTick(RunState& run, uint64_t elapsedMs) {
    RunTickResult tick;
    // The records of this tick (also those finished after a pause began)
    // reach the disk off this thread.
    if (run.Jobs) run.Jobs->RequestSync();
    if (run.Paused) return tick;
    tick.Ticked = true;
    run.ElapsedMs += elapsedMs;
    // Acquire pairs with each worker's count-out: when this reads 0, the
    // counters below hold every block that any worker recorded.
    tick.Ended = run.ActiveWorkers.load(std::memory_order_acquire) == 0;
    if (run.TargetPath && run.TotalSize > 0 && run.ElapsedMs > 0) {
        tick.HasStatus = true;
        tick.Status = ComputeRunStatus(run.SessionBytes.load(), run.DoneBytes.load(),
                                       run.ResumedBytes, run.TotalSize, run.ElapsedMs);
    }
    return tick;
}

}  // namespace tavrel
