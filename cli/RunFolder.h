// One run of a folder job: the folder's files copied one after another, as
// the window's folder run does them, with the whole folder's progress and a
// line for every file at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"

namespace tavrel {
class JobFile;
}

namespace tavrel::cli {

class StopSignals;

struct FolderJobRun {
    std::vector<std::string> Rows;  // the folder on each share, full paths
    int32_t PauseMs = 5000;
    int32_t BlockKb = 1024;
    std::string Section;  // the folder's saved job
    bool Resumed = false;
    bool Compare = false;
    std::string DataDir;
    JobFile* Jobs = nullptr;
};

// Runs the folder to its end (or a stop) and reports every file; returns
// the exit status: 0 only when every file is complete.
int RunFolderJob(const FolderJobRun& job, OutputMode mode, StopSignals& signals);

}  // namespace tavrel::cli
