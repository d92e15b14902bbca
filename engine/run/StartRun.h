// The engine side of Go: probe the sources, write the job header, plan the
// blocks (resuming from the job file) and start one worker per row.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Digest.h"
#include "SourceRow.h"

namespace tavrel {

struct RunState;
class JobFile;

// What the window shows while Go works; the engine shows nothing itself.
class StartObserver {
public:
    virtual ~StartObserver() = default;
    // "Preprocess: " once, before the plan; the window paints it at once.
    virtual void ShowStatus(const std::string& text) = 0;
    // 0..100 after every planned block.
    virtual void ShowProgress(int percent) = 0;
};

// The block size settings a run can use, in KBytes: a block's byte count
// must be a positive signed 32-bit number.
inline constexpr int32_t kMinBlockSizeKb = 1;
inline constexpr int32_t kMaxBlockSizeKb = INT32_MAX / 1024;  // 2097151

inline bool BlockSizeUsable(int32_t blockSizeKb) {
    return blockSizeKb >= kMinBlockSizeKb && blockSizeKb <= kMaxBlockSizeKb;
}

struct StartInput {
    std::vector<SourceRow> Rows;      // in list order
    int32_t PauseSetting = 5000;      // msec
    int32_t BlockSizeSetting = 1024;  // KBytes
    JobFile* Jobs = nullptr;
    std::string JobSection;  // the current job
    std::string DataDir;     // receives the .tmp and the finished file
    // A folder run's file lands in a sub-folder of the data folder instead
    // (made already). No saved job keeps its data there, so no other job's
    // file name is in its way there.
    std::string TargetFolder;
    // The checksum to check the file against, given or loaded with the job;
    // it replaces the one the job keeps. Without it the job's own is used,
    // and sum files beside the sources are looked for either way.
    std::optional<JobDigest> Digest;
    // The sum file that the job's checksum came from now gives another one:
    // take that one (rather than refuse).
    bool TakeChangedSumFile = false;
    bool Compare = false;    // sources vouch for each other; kept in the job
    // Go refuses, rather than erase the section, when the section holds a
    // job for a file of another size (StartResult::SavedJobKept says so).
    bool KeepSavedJob = false;
};

enum class StartOutcome {
    NothingToDo,      // no rows: nothing changed at all
    SizesDiffer,      // "Please use only SAME source files!"; nothing written
    NoSize,           // no source gave a size (Reason may say why): nothing written, no
                      // worker; the window
                      // enters the running state and the next tick returns it to idle
    Refused,          // a bad setting, an unusable name, or a file of another job in the
                      // way; Reason says which; nothing written
    FinishedEarlier,  // a run died between the rename and the erase: the job's
                      // section is now erased; Reason says so; nothing copied
    Started,
};

struct StartResult {
    StartResult() = default;
    StartResult(StartOutcome outcome, std::string reason, std::string section)
        : Outcome(outcome), Reason(std::move(reason)), Section(std::move(section)) {}

    StartOutcome Outcome = StartOutcome::NothingToDo;
    std::string Reason;         // for Refused and FinishedEarlier: sentences for a message box
    std::string Section;        // for Started and FinishedEarlier: the section used. The
                                // current job's, unless that section holds an unfinished
                                // job for another file name: then a free one, which
                                // becomes the current job.
    bool SavedJobKept = false;  // Refused by KeepSavedJob; Section names the job
    // Refused because the sources agree against the job's .tmp: a recheck
    // of Section's recorded blocks is the way out that each front end offers.
    bool Recheckable = false;
    // Refused for the job's checksum: damaged, or its sum file now gives
    // another (then Digest holds that one, and Section names the job).
    DigestTrouble DigestRefused = DigestTrouble::None;
    // For Started: the checksum the run checks, if any, and sum files that
    // were skipped (too large, not text, unreadable), each a sentence.
    std::optional<JobDigest> Digest;
    std::vector<std::string> Notes;
};

// Raises EIniFileException when the job file cannot be written (found out
// before anything is written); then no worker is left running and QueueLock
// is not held.
StartResult StartRun(RunState& run, StartInput input, StartObserver& observer);

}  // namespace tavrel
