// Which files a folder run copies, and from which rows: the list comes from
// the first row whose folder opens; each file is read from the rows that
// hold it. Also the checksums that sum files inside the tree give.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"
#include "FolderTree.h"

namespace tavrel {

struct FolderFile {
    std::string RelPath;
    int64_t Size = 0;
    std::vector<size_t> Rows;  // the rows (indices) that hold it, in row order
    // For each of Rows: the file a link there led to when it was listed
    // (FolderEntry::LinkedTo).
    std::vector<std::optional<FileId>> RowLinks;
    // Its modification time in each of those rows, as listed: a file in
    // place with one of them (and its size) is already there.
    std::vector<int64_t> SourceTimes;
    uint32_t Mode = 0;  // st_mode in the listed row
    // Not to be copied, and why (a sentence): the rows hold it in different
    // sizes, or its name differs only in case from another's on a data
    // folder that ignores case, or sum files in the tree disagree on it.
    std::string Refusal;
    std::optional<JobDigest> Digest;  // from a sum file of the tree
};

struct FolderPlan {
    std::string Problem;  // no row's folder could be listed: why
    size_t ListedRow = 0;  // the row whose listing gives the files
    std::vector<FolderFile> Files;      // in the listing's order
    std::vector<std::string> Folders;   // every sub-folder of the listed row
    // The listed row's folder ("") and sub-folders: their times and modes.
    std::map<std::string, FolderStamp> FolderStamps;
    std::vector<std::string> Notes;     // rows and entries left out, each a sentence
};

// Merges the rows' listings. `ignoresCase`: the data folder takes names
// that differ only in case for one.
FolderPlan PlanFolder(const std::vector<std::string>& rows,
                      const std::vector<FolderListing>& listings, bool ignoresCase);

// Gives each file the checksum that SHA256SUMS or SHA512SUMS files at any
// level of the listed row's tree give for its path relative to the sum
// file's folder (as sha256sum writes it when run over a tree). Each sum file
// is read once, within `wait`, from inside the tree as the run's files are
// (TreeOpen.h); one that cannot be read is noted.
void FindTreeChecksums(FolderPlan& plan, const std::string& listedRoot,
                       std::chrono::milliseconds wait);

}  // namespace tavrel
