// Where one job could be taken for another: every job for a file name N
// keeps its data in N.tmp and ends as N in the one data folder. Go checks
// these before it writes anything.
#pragma once

#include <string>

#include "FileNameCase.h"

namespace tavrel {

class JobFile;

// A saved job other than `current` whose "fname" is `fileName` (its section
// name), or empty text. Its records describe the same N.tmp. `names` says
// whether the data folder tells names apart by case.
std::string OtherJobForName(JobFile& jobs, const std::string& current, const std::string& fileName,
                            const FileNames& names = {});

// The section a run for `fileName` records into: the current job, unless that
// section holds records of a job for another file name; then the first free
// section, so that the unfinished job stays saved.
std::string SectionForRun(JobFile& jobs, const std::string& current, const std::string& fileName,
                          const FileNames& names = {});

}  // namespace tavrel
