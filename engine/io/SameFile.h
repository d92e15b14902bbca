// Which sources are one file. A copy listed twice (under another spelling
// of its path, through a symbolic link or a hard link) is one file, and
// must never count as two copies that back each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileLayer.h"

namespace tavrel {

// The path with repeated "/" and "." parts taken out: spellings that name
// one file whatever the disk holds. ".." stays, as after a symbolic link it
// leads elsewhere.
std::string PlainPath(std::string_view path);

// A source as far as it is known: its path and, once it has opened, the file.
struct SourceFile {
    std::string Path;
    std::optional<FileFacts> Facts;
};

// For each source, the number of the distinct file it is (0, 1, ... in
// order of first appearance). Two sources are one file when their plain
// paths match, or when both have opened and name one device and inode;
// one file joins all that are one with it.
std::vector<int> DistinctFiles(const std::vector<SourceFile>& sources);

// How many distinct files the numbering holds.
int CountFiles(const std::vector<int>& files);

}  // namespace tavrel
