// The partial .tmp of a saved job in a data folder other than the run's
// (the window's folder beside a --data folder, say): it has the file's size
// and zeros where its blocks are missing, so it is never a source. Such a
// folder is told by its job file; that file is only read, never written
// nor locked, as another program may be running jobs there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SourceRow.h"
#include "SourceWatch.h"

namespace tavrel {

// The saved job whose .tmp the open file at `path` is, looked for in the
// job file of the path's folder and of the folder its real path (through
// symbolic links) lies in; nothing when none owns it. A job owns the file
// when its "fname" followed by ".tmp" names it (one device and inode).
std::optional<JobTmp> OtherJobTmpOf(FileLayer& files, const std::string& path,
                                    const FileFacts& opened);

// "is the temporary file "<tmp>" of the saved job Job_4 in the data folder
// "<folder>"", the worker's reason not to read it.
std::string OtherJobTmpText(const JobTmp& tmp);

}  // namespace tavrel
