// File name and folder parts of a path, and the checks that keep a path or
// a name usable as what the run makes of it.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// The longest path the job file reads back whole.
inline constexpr size_t kMaxStoredPathBytes = 2047;

// What follows the last "/" (the whole path when it has none). "\\" and ":"
// are ordinary characters in Linux names.
std::string FileNamePart(std::string_view path);
// Everything up to and including the last "/" (empty when there is none).
std::string FolderPart(std::string_view path);

// Why a path cannot be stored in the job file (a line break, a blank at
// either end, or too long for the store to read back), or empty text when it can. `what` names the
// path in the sentence, e.g. "The path of source 2".
std::string StoredPathProblem(std::string_view path, std::string_view what);

// Why a first row's file name cannot name the assembled file (empty, "." or
// "..", too long for its ".tmp", or the job file's own name), or empty text.
std::string TargetNameProblem(std::string_view name);

// Why a file found inside a folder run's source folder cannot be copied
// under its own name: the name is empty, "." or "..", longer than NAME_MAX,
// or its path holds a line break or is too long for the job file. Names
// that a single file's run refuses (".tmp" endings, "tavrel.ini", blanks at
// an end, 252 to 255 bytes) are fine here: the file lands in the folder's
// own tree, never beside the data folder's job file.
std::string FolderFileProblem(std::string_view path);

// The name of the temporary file for the file `name`: "<name>.tmp" wherever
// that fits in NAME_MAX, which is every name a saved job can hold; else the
// name cut short (at a character's start) with "~" and 16 hex digits of its
// hash before ".tmp", the same for the same name at every run.
std::string TmpNameOf(std::string_view name);
// The temporary file of the file at `finalPath`, in the same folder.
std::string TmpPathOf(std::string_view finalPath);

// dir joined with name, with exactly one "/" between them.
std::string JoinPath(std::string_view dir, std::string_view name);

// Why a relative path from a source (or a sum file) cannot name a place
// under the data folder: empty, absolute, or with an empty, "." or ".."
// part. Empty text when it can.
std::string RelPathProblem(const std::string& relPath);

// The folder part of a relative path without its last "/" ("a/b" of
// "a/b/c"), or empty text for a name alone.
std::string DirOf(const std::string& relPath);

// The canonical path (links and "." and ".." resolved), or empty text with
// errno set.
std::string RealPath(const std::string& path);

}  // namespace tavrel
