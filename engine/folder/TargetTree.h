// The folder run's tree in the data folder: sub-folders made without ever
// following a link (a link planted in the tree is never followed), and what
// lies at a file's place.
#pragma once

#include <string>

#include "FileLayer.h"
#include "PathParts.h"

namespace tavrel {

// Makes `relDir` ("" for `base` itself, "a/b") below `base`, each part with
// mkdirat and opened with O_NOFOLLOW: a part that is a link or a file is in
// the way. Returns why not, a sentence, or empty text.
std::string MakeTargetFolders(const std::string& base, const std::string& relDir);

// What lies at `relPath` below `base`, never following a link: Missing,
// RegularFile, or Other (a link, a folder, a special file, or a folder on
// the way that is not a plain folder).
PathKind TargetKind(const std::string& base, const std::string& relPath);

// Opens the folder `relDir` ("" for `base` itself) below `base` for
// reading, never following a link on the way: the descriptor, or -1 with
// errno set.
int OpenTargetFolder(const std::string& base, const std::string& relDir);

// Makes the empty file `relPath` below `base` (its folder made already),
// never replacing anything and never following a link; synced. Returns 0 or
// the errno.
int MakeEmptyFile(const std::string& base, const std::string& relPath);

}  // namespace tavrel
