// The engine side of the end of a run, called once ActiveWorkers is 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Digest.h"

namespace tavrel {

struct RunState;

enum class EndOutcome {
    Complete,        // renamed to its final name and the job's section erased
    Incomplete,      // cancelled: the .tmp and the section stay for a later Go
    RenameFailed,    // every byte is in, but the final name is taken (or the
                     // rename or the cut to size failed): .tmp and section kept;
                     // Message names it
    TmpTooShort,     // every block is recorded, but something cut the .tmp short,
                     // removed or replaced it: nothing renamed; the records that
                     // lost their data are dropped; Message says so
    NotStarted,      // no run was set up (no source gave a size): nothing done
    ChecksumFailed,  // every byte is in, but the file does not match its checksum
                     // (or cannot be checked): not renamed, .tmp and section kept;
                     // Message says so
};

struct EndResult {
    EndOutcome Outcome = EndOutcome::NotStarted;
    std::string Message;     // for RenameFailed, TmpTooShort and ChecksumFailed
    std::string EraseError;  // the store's error when the erase failed (shown after idle)
    std::string RunError;    // what stopped the run, or kept a worker from working
                             // (a failed record, a .tmp that cannot be written...)
    bool RecordsDropped = false;  // the .tmp was removed, replaced or cut short from
                                  // outside, and the records of the blocks it lost are gone
    // Every source was given up (changed, or it reads short) with blocks
    // still to copy; RunError says which and why.
    bool NoSourceLeft = false;
    // For ChecksumFailed: the file differs from its checksum (it was read
    // whole), so a recheck of the recorded blocks against the sources is the
    // way out that each front end offers. Not when two sources agreed on
    // every block of the file (compare mode, nothing resumed): then the
    // Message says that the sources themselves differ from the checksum.
    bool Recheckable = false;
    // For Complete: the checksum the file was verified against, if any.
    std::optional<JobDigest> Verified;
    // What the checks of the run found on the way (a source holding other
    // bytes, a sum file skipped), each a sentence.
    std::vector<std::string> Notes;
    std::string VoteReport;  // compare mode: which sources disagreed where; empty
                             // when every vote agreed
};

// Releases the queued blocks, joins the finished workers, tests completion,
// cuts the .tmp to TotalSize (never lengthening it) and renames it without
// replacing any file, erases the run's own section, releases TargetPath.
// Never throws.
EndResult EndRun(RunState& run);

}  // namespace tavrel
