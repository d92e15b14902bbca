// Go's checks of what lies where the job's .tmp and file go, before anything
// is written: a file that is no plain file, another job's file name, a saved
// job for a file of another size, a .tmp that no saved job owns, a final
// name that is taken. Each gives the refusal, or nothing when the way is
// clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FileNameCase.h"
#include "SourceProbe.h"
#include "StartRun.h"

namespace tavrel {

class FileLayer;
class JobFile;

// The .tmp is a link, a folder or a special file; or a saved job other than
// the current one is for the same file name (its records describe the same
// .tmp). A folder run's file lands where no saved job keeps its data, so
// only the first holds there.
std::optional<StartResult> OtherJobInTheWay(FileLayer& files, JobFile& jobs,
                                            const StartInput& input, const JobPaths& paths,
                                            const std::string& fileName, const FileNames& names);

// The section is a folder run's saved job (its files are copied by a folder
// run, which keeps each file's records in a section of its own).
std::optional<StartResult> FolderJobInTheWay(JobFile& jobs, const std::string& section);

// With KeepSavedJob: the section holds a job for a file of another size,
// which Go would erase.
std::optional<StartResult> SavedJobOfAnotherSize(JobFile& jobs, const StartInput& input,
                                                 const std::string& section, int64_t jobSize);

// A .tmp that no saved job owns, or a final name that is taken. A final
// file that this very job completed (the run died between the rename and
// the erase) gives FinishedEarlier, after the section is erased.
std::optional<StartResult> TargetTaken(FileLayer& files, JobFile& jobs, const std::string& section,
                                       const std::string& fileName, const FileNames& names,
                                       const JobPaths& paths, int64_t jobSize,
                                       uint32_t blockBytes);

}  // namespace tavrel
