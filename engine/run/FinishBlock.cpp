#include "FinishBlock.h"

#include "BlockKey.h"
#include "JobFile.h"
#include "RunChecks.h"

namespace tavrel {

void FinishBlock(RunState& run, TBlock* block) {
    {
        // The caller holds TargetLock: the one place with both locks, in this order.
        std::lock_guard queueLock(run.QueueLock);
        // The record comes first: a block is counted and removed only once the
        // job file says it is done. On a failed write the exception leaves
        // the block held, uncounted and in place.
        run.Jobs->WriteInteger(run.RunSection, BlockKey("Ofs_", block->Offset).View(),
                               static_cast<int32_t>(block->Length));
        run.SessionBytes.fetch_add(block->Length);
        run.DoneBytes.fetch_add(block->Length);
        if (run.Checks) run.Checks->Hash.Recorded(block->Offset, block->Length);
        run.BlockQueue.Remove(block);
        run.QueueGeneration.fetch_add(1);
    }
    WakeBlockWaiters(run);
}

}  // namespace tavrel
