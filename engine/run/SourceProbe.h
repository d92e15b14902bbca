// Go's look at the sources: each one's size and identity, the sum files
// beside it and, for a resumed job, a sample of the bytes it must hold. All
// sources are looked at in parallel, each on a thread of its own, and Go
// waits for them a bounded time all together, so that a share that hangs
// cannot freeze the window. A source that has not answered by then counts
// as one that does not open now: its worker keeps trying, and checks it
// when it opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Digest.h"
#include "ResumeCheck.h"
#include "SourceRow.h"
#include "SourceWatch.h"
#include "StartRun.h"
#include "SumFiles.h"

namespace tavrel {

class FileLayer;

// How long Go waits for all sources together.
inline constexpr std::chrono::milliseconds kProbeWait{2000};

// The job's own files in the data folder, which no source may be.
struct JobPaths {
    std::string Final;
    std::string Tmp;
};

struct Probe {
    StartOutcome Outcome = StartOutcome::Started;
    int64_t JobSize = 0;
    // For Refused; for NoSize, why a folder run's file did not open as
    // listed (else empty).
    std::string Problem;
    std::vector<bool> Opened;  // per row: it opened in time
    // The sum files found in each folder that answered in time.
    std::map<std::string, SumSearch> SumFiles;
    std::chrono::steady_clock::time_point Deadline;  // of the whole look
};

// The first source that opens with a size other than 0 gives the job's size;
// every other source that opens must have it, an empty one too, wherever it
// stands. No source may be the job's own .tmp or finished file, nor the .tmp
// of any saved job. Each row that opened keeps the file it found. The sum
// files that may list `fileName` are looked for in every source's folder
// meanwhile.
Probe ProbeSources(FileLayer& files, std::vector<SourceRow>& rows, const JobPaths& paths,
                   const std::vector<JobTmp>& jobTmps, const std::string& fileName);

// How long Go waits for the sources that opened at the probe to read a
// recorded sample: the probe's own bound, and a little more.
std::chrono::steady_clock::time_point SampleDeadline(const Probe& probe);

}  // namespace tavrel
