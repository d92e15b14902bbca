/*
 * Settles a run after its workers are done. The run's error and vote report are taken first, so
 * they reach the caller whatever follows; then the byte count decides whether the .tmp becomes the
 * final file. The steps go cut, rename, erase, and each failure returns before the next, so the
 * job's records outlast anything short of a finished rename.
 */
#include "EndRun.h"

#include <cstring>

#include "FileLayer.h"
#include "JobFile.h"
#include "RunState.h"
#include "RunWorkers.h"

namespace tavrel {

namespace {

std::string RenameFailure(const std::string& tmpPath, const std::string& finalPath, int err) {
    if (err == EEXIST)
        return "The file \"" + finalPath + "\" is in the way: the assembled file stays in \"" +
               tmpPath + "\".";
    return "Cannot rename \"" + tmpPath + "\" to \"" + finalPath + "\": " + std::strerror(err) +
           ".";
}

}  // namespace

EndResult EndRun(RunState& run) {
    EndResult result;
    try {
        // Every worker has counted out; collect their threads.
        if (run.Threads) run.Threads->JoinAll();
        run.BlockQueue.Clear();
        {
            std::lock_guard queueLock(run.QueueLock);
            result.RunError = run.RunError;
            run.RunError.clear();
            result.VoteReport = run.Votes.TakeReport();
        }
        // TargetPath doubles as the mark that a run was set up; without it the default outcome
        // NotStarted stands.
        if (!run.TargetPath) return result;  // NotStarted: nothing was set up for this tick

        const std::string finalPath = *run.TargetPath;
        const std::string tmpPath = finalPath + ".tmp";
        // Released before the checks, so every return below leaves it empty and a second call ends
        // as NotStarted.
        run.TargetPath.reset();
        // The byte count decides, not the stop flag: a run cancelled after its last block still
        // completes, while 900 of 1000 bytes, or a size of 0, is Incomplete.
        if (run.TotalSize <= 0 || run.DoneBytes.load() != run.TotalSize) {
            result.Outcome = EndOutcome::Incomplete;
            return result;
        }

        FileLayer& files = run.Files ? *run.Files : DefaultFileLayer();
        // Blocks of an earlier, longer file may lie past the end.
        int64_t found = 0;
        // Cut before the rename, so the final name never shows surplus bytes.
        int err = files.CutTo(tmpPath, run.TotalSize, found);
        if (err == kFileTooShort) {
            result.Outcome = EndOutcome::TmpTooShort;
            result.Message = "The temporary file \"" + tmpPath + "\" holds only " +
                             std::to_string(found) + " of " + std::to_string(run.TotalSize) +
                             " bytes: something outside Tavrel cut it short. The job stays "
                             "saved; press Go to copy the missing blocks again.";
            return result;
        }
        if (err != 0) {
            result.Outcome = EndOutcome::RenameFailed;
            result.Message =
                "Cannot cut \"" + tmpPath + "\" to its size: " + std::strerror(err) + ".";
            return result;
        }
        err = files.RenameNoReplace(tmpPath, finalPath);
        if (err != 0) {
            result.Outcome = EndOutcome::RenameFailed;
            result.Message = RenameFailure(tmpPath, finalPath, err);
            return result;
        }
        result.Outcome = EndOutcome::Complete;
        // A failed erase leaves the outcome Complete, because the file already carries its final
        // name.
        try {
            run.Jobs->EraseSection(run.RunSection);
        } catch (const std::exception& error) {
            result.EraseError = error.what();
        }
    } catch (const std::exception& error) {
        // Nothing may escape the end of a run; report it where the window looks.
        run.TargetPath.reset();
        run.BlockQueue.Clear();
        if (result.Outcome == EndOutcome::NotStarted) result.Outcome = EndOutcome::Incomplete;
        result.EraseError = error.what();
    }
    return result;
}

}  // namespace tavrel
