// What a folder run keeps of its sources besides their bytes: each file's
// and folder's modification time and permission bits; and the test that
// finds a file already there, so that a finished folder can be run again.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "FolderPlan.h"
#include "FolderTree.h"

namespace tavrel {

// Whether the regular file at `finalPath` is `file` already: its size and
// the modification time of one of the rows that hold it; or, where a sum
// file gives its checksum, its size and that checksum (it is read then,
// from the data folder; `verified` says so).
bool AlreadyThere(FileLayer& layer, const std::string& finalPath, const FolderFile& file,
                  bool& verified);

// Gives a file the folder run made itself (an empty one) the permission
// bits and time of its source in the listed row. A note when that failed,
// or empty text.
std::string KeepFileStamp(FileLayer& layer, const std::string& finalPath, const FolderFile& file);

// The last pass of a folder run: every folder below `root` that the
// listing saw ("" for `root` itself), deepest first, takes its source
// folder's permission bits and modification time. One note for each that
// could not.
std::vector<std::string> KeepFolderStamps(const std::string& root,
                                          const std::map<std::string, FolderStamp>& stamps);

// A folder that an earlier run gave the mode of a read-only source folder
// would refuse the files that are new since: its owner may write into it
// again until the last pass gives its mode back.
void OpenUpFolders(const std::string& root, const std::map<std::string, FolderStamp>& stamps);

}  // namespace tavrel
