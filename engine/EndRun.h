// The engine side of the end of a run, called once ActiveWorkers is 0.
#pragma once

#include <string>

namespace tavrel {

struct RunState;

enum class EndOutcome {
    Complete,      // renamed to its final name and the job's section erased
    Incomplete,    // cancelled: the .tmp and the section stay for a later Go
    RenameFailed,  // every byte is in, but the final name is taken (or the
                   // rename failed): .tmp and section kept; Message names it
    NotStarted,    // no run was set up (no source gave a size): nothing done
};

struct EndResult {
    EndOutcome Outcome = EndOutcome::NotStarted;
    std::string Message;      // for RenameFailed
    std::string EraseError;   // the store's error when the erase failed (shown after idle)
    std::string RecordError;  // a failed record during the run, shown once
};

// Releases the queued blocks, joins the finished workers, tests completion,
// cuts the .tmp to TotalSize and renames it without replacing any file,
// erases the run's own section, releases TargetPath. Never throws.
EndResult EndRun(RunState& run);

}  // namespace tavrel
