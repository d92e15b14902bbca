// Every way a command can end, in one place: its exit status, its
// machine-readable lines and the last line for a person. The texts of the
// engine's results (refusal reasons, end messages) are the engine's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "EndRun.h"
#include "ExitCodes.h"
#include "Recheck.h"
#include "StartRun.h"

namespace tavrel::cli {

struct Verdict {
    int Code = kExitCompleted;
    std::vector<std::string> EventLines;  // "refused ...", "error ...", "end ..."
    std::string Text;                     // one line: "Completed: ..." or why not
};

// What the end of a run needs to know besides the engine's result.
struct RunFacts {
    std::string Section;    // the job's section
    std::string FinalPath;  // the assembled file's full path
    int64_t DoneBytes = 0;
    int64_t TotalSize = 0;
    int64_t ReadInVainBytes = 0;  // read whole, then thrown away (see RunState)
    bool Quit = false;       // a second signal ended the run
    bool Cancelled = false;  // a signal cancelled the run
};

// A start that did not become a run (any outcome but Started).
Verdict StartVerdict(const StartResult& start);
// The command's own refusals before Go: the lock, an unknown job, a block size
// that would discard a saved job's records...
Verdict RefusedVerdict(const std::string& reason);
// The job file or the data folder could not be written before the run began.
Verdict StoreErrorVerdict(const std::string& message);
Verdict EndVerdict(const EndResult& end, const RunFacts& facts);
// --recheck: what the check found and dropped. `digest`: the job's checksum,
// if it keeps one.
Verdict RecheckVerdict(const RecheckResult& result, const std::optional<JobDigest>& digest = {});

// One line, whatever the text holds.
std::string OneLine(std::string text);

}  // namespace tavrel::cli
