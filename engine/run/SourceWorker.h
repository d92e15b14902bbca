// The procedure of one worker thread: claim, read, write, record; on any
// failure give the block back and rest.
#pragma once

#include "SourceRow.h"

namespace tavrel {

struct RunState;

// State texts a worker reports.
inline constexpr const char* kStateOpen = "Open";
inline constexpr const char* kStateCopy = "Copy";
inline constexpr const char* kStateWait = "Wait";
inline constexpr const char* kStateDone = "Done";
// Not among the usual four: the source changed during the run and is not
// read again.
inline constexpr const char* kStateChanged = "Changed";
// In compare mode, the last state of a worker whose source lost a vote.
inline constexpr const char* kStateOutvoted = "Outvoted";

// Runs until the queue is empty or a cancel is seen; counts itself out of
// ActiveWorkers under QueueLock as its last act. Never throws.
void SourceWorker(RunState& run, SourceRow row);

}  // namespace tavrel
