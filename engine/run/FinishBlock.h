// The record of a finished block: the one step of a worker that writes the
// job file, counts the block and feeds the running checksum.
#pragma once

#include "RunState.h"

namespace tavrel {

// Records the block in the job file, counts it, removes and releases it. The
// caller holds TargetLock, and the block's data is in the target, synced.
// Raises EIniFileException when the record cannot be written; then
// QueueLock is not held and the block is neither counted nor removed.
void FinishBlock(RunState& run, TBlock* block);

}  // namespace tavrel
