// The engine side of one monitor tick, shared by the window and the headless
// driver. The caller keeps the window work: it returns at once while paused,
// enables Pause, shows Status when HasStatus, and on Ended stops its timer
// and calls EndRun.
#pragma once

#include <cstdint>

#include "RunStatus.h"

namespace tavrel {

struct RunState;

struct RunTickResult {
    bool Ticked = false;     // false while paused: nothing changed, nothing to show
    bool HasStatus = false;  // false when no run was set up (no source gave a size)
    RunStatus Status;
    bool Ended = false;  // no worker left: end the run now (EndRun)
};

// Adds `elapsedMs` (500 per tick) to ElapsedMs, reads ActiveWorkers and only
// then the counters, so the last tick's texts include every recorded block,
// and computes the status. Asks the job file to sync the records appended
// since the last tick, paused or not, without waiting for the disk. Call on
// the thread that owns the run (UI thread).
RunTickResult RunTick(RunState& run, uint64_t elapsedMs = 500);

// No worker is left and, when every block is in, the checksum has caught
// up: the run may end now. Once true it stays true: a worker given up in a
// hung call no longer rejoins the run (see InFlightReads.h).
bool RunCanEnd(RunState& run);

// Gives up the opens and reads that have been in flight longer than the
// run's deadline and hold up its end: all of them once the run is stopping,
// those whose block is recorded, and opens once no block is left. Their
// workers no longer count among the active ones. Takes QueueLock: never call
// it while the run is paused. RunTick calls it on every tick.
void GiveUpHungCalls(RunState& run);

}  // namespace tavrel
