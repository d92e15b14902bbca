// A saved job's .tmp, which no source of a run may be (SourceWatch.h finds
// them at Go and tells whether an opened file is one).
#pragma once

#include <string>

#include "FileLayer.h"

namespace tavrel {

// A saved job's .tmp in the data folder, as Go found it.
struct JobTmp {
    FileFacts Facts;
    std::string Path;
    std::string Job;  // "Job_<n>"
    std::string DataDir;  // the folder of the job file that names it
};

}  // namespace tavrel
