// One run of a job, as Go, the monitor's ticks and the end of the run do it
// in the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Digest.h"
#include "Options.h"

namespace tavrel {
class JobFile;
}

namespace tavrel::cli {

class StopSignals;

struct JobRun {
    std::vector<std::string> Sources;  // full paths, in list order
    int32_t PauseMs = 5000;
    int32_t BlockKb = 1024;
    std::string Section;
    bool Resumed = false;  // a saved job
    bool Compare = false;  // sources vouch for each other
    std::string DataDir;
    JobFile* Jobs = nullptr;
    std::optional<JobDigest> Digest;  // given on the command line
    bool TakeChangedSumFile = false;  // --take-new-checksum
};

// Runs the job to its end and reports it; returns the exit status. After a
// second stop signal with a worker stuck in a read, it ends the process
// itself, after closing the job file and the .tmp and letting go of the data
// folder (ReleaseForQuit).
int RunJob(const JobRun& job, OutputMode mode, StopSignals& signals);

}  // namespace tavrel::cli
