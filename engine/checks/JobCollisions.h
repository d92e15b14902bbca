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

// Whether a .tmp for `fileName` in the data folder belongs to the job in
// `section`: its "fname" is that name (as the folder compares names) (Go writes it before it makes
// the .tmp, so this holds from the first run on, records or not), or it names no file and holds
// records. Any other .tmp is a file that no saved job owns: Go never writes over it.
bool JobOwnsTmp(JobFile& jobs, const std::string& section, const std::string& fileName,
                const FileNames& names = {});

}  // namespace tavrel
