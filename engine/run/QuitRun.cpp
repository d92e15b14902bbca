#include "QuitRun.h"

#include <chrono>
#include <thread>

#include "FileLayer.h"
#include "JobFile.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "TmpWatch.h"

namespace tavrel {

namespace {

// A worker holds TargetLock only while it writes and syncs one block to the
// data folder; longer than this, the data folder itself hangs.
constexpr auto kTargetLockWait = std::chrono::seconds(2);

bool TakeTargetLockForGood(RunState& run) {
    const auto deadline = std::chrono::steady_clock::now() + kTargetLockWait;
    while (!run.TargetLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Never unlocked: every write of the .tmp and every record is made
    // under it.
    return true;
}

}  // namespace

void LetGoOfRunForQuit(RunState& run) {
    AbandonWorkers(run);
    run.StopRequested.store(true);
    run.CloseRequested.store(true);
    WakeWorkers(run);
    // Records are written under TargetLock too; the closed store refuses
    // whatever is written outside it (a checksum found late).
    TakeTargetLockForGood(run);
    if (run.Jobs) run.Jobs->Close();
    UnpinTmp(run.Files ? *run.Files : DefaultFileLayer(), run.Tmp);
}

}  // namespace tavrel
