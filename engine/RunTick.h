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

}  // namespace tavrel
