// The .tmp is the one the run began with. Go creates it when it is missing
// and keeps it open for the whole run (so its inode, and on a FUSE mount its
// number, stays the same); every open of it by a worker checks that the path
// still names that file and that the file still holds every block written to
// it; the end of the run checks again before the rename. A .tmp that was
// removed, replaced or cut short from outside stops the run, and the records
// whose data went with it are dropped, so that a later Go copies those
// blocks again.
#pragma once

#include <cstdint>
#include <string>

#include "FileLayer.h"

namespace tavrel {

struct RunState;
struct TBlock;
class JobFile;

struct TmpWatch {
    FileFacts Pinned;      // the .tmp as Go found or made it
    int PinFd = -1;        // open from Go to the end of the run
    bool Created = false;  // Go made it
    std::string Path;
    // Guarded by TargetLock:
    int64_t WrittenEnd = 0;  // the end of the furthest block recorded at Go or written since
    bool Lost = false;       // found removed, replaced or cut short; records dropped
    // The change time after the run's own last write: any other write moves
    // it (every write sets it, and once it has been looked at the kernel
    // stamps the next change with a finer time, so even a write in the same
    // clock tick shows on current kernels).
    int64_t LastChangedNs = 0;
    bool WrittenOutside = false;  // another program wrote it (or changed its inode)
};

// Go: opens the .tmp, creating it when missing, and keeps it open. 0 or an
// errno value.
int PinTmp(FileLayer& files, const std::string& tmpPath, TmpWatch& watch);
// Releases the .tmp; after a Go that failed, also removes the one it made.
void UnpinTmp(FileLayer& files, TmpWatch& watch, bool goFailed = false);

struct TmpWrite {
    int Err = 0;            // a failed open, write, sync or close
    bool Lost = false;      // the .tmp is no longer the run's: nothing of this block counts
    std::string Why;        // for Lost, the first time: what happened to it
    int64_t KeepBelow = 0;  // for Lost: records of blocks that end past this lost their data
};

// A worker's write of a block, under TargetLock: opens the .tmp (never
// creating it), checks it, writes and syncs the block, checks it again and
// closes it.
TmpWrite WriteBlockToTmp(RunState& run, FileLayer& files, const char* buffer, const TBlock& block);

// Under TargetLock, after a write found the .tmp lost: drops the records
// that lost their data and stops the run with the reason.
void StopForLostTmp(RunState& run, const TmpWrite& lost);

// Drops the section's block records that reach past `keepBelow` (all of
// them for 0). Raises EIniFileException when the job file cannot be written.
void DropRecordsPast(JobFile& jobs, const std::string& section, int64_t keepBelow);

struct TmpAtEnd {
    bool Lost = false;  // records were dropped, during the run or now
    std::string Why;    // found now: what happened to it
    // Another program wrote into it during the run: the hash taken as it
    // grew does not stand for its bytes; Note says so.
    bool WrittenOutside = false;
    std::string Note;
};

// The end of a run, before the cut and the rename: whether the .tmp is still
// the run's and holds every block written to it; drops the records that lost
// their data; releases the .tmp.
TmpAtEnd EndTmpWatch(RunState& run, FileLayer& files, const std::string& tmpPath);

}  // namespace tavrel
