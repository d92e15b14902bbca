// The partial .tmp of a saved job, in the run's data folder or any other
// (the window's folder beside a --data folder, say): it has the file's size
// and zeros where its blocks are missing, so it is never a source. A folder
// run's .tmp lies deep in its tree, below the data folder. Such a folder is
// told by its job file; that file is only read, never written nor locked,
// as another program may be running jobs there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SourceRow.h"
#include "SourceWatch.h"

namespace tavrel {

// How many folders above a source are asked for a job file: deeper than any
// folder run's tree.
inline constexpr int kJobFolderLevels = 80;

// The .tmp files that the saved jobs of the data folder `dataDir` (its job
// file open as `jobs`) have now: a file's job has "<fname>.tmp" beside the
// job file, a folder's job the .tmp of the file it has under way, in its
// tree.
std::vector<JobTmp> SavedJobTmpsIn(FileLayer& files, JobFile& jobs, const std::string& dataDir);

// The saved job whose .tmp the open file at `path` is, looked for in the
// job file of the path's folder, as the path names it and as its real path
// (through the links the path holds) does, and, for a name that ends in
// ".tmp", of every folder above those (up to kJobFolderLevels); nothing
// when none owns it. A job owns the file when its .tmp is the
// same file (one device and inode). No link in a folder is followed: a job
// file that is a link is not read.
std::optional<JobTmp> OtherJobTmpOf(FileLayer& files, const std::string& path,
                                    const FileFacts& opened);

// "is the temporary file "<tmp>" of the saved job Job_4 in the data folder
// "<folder>"", the worker's reason not to read it.
std::string OtherJobTmpText(const JobTmp& tmp);

}  // namespace tavrel
