// What a source folder holds: its files and sub-folders by relative path,
// listed without following a link out of the folder. A listing is a call on
// a share that may hang, so it is made on a thread of its own and waited for
// only so long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "TreeOpen.h"

namespace tavrel {

struct FolderEntry {
    std::string RelPath;  // "sub/name", "/" between the parts, never "." or ".."
    int64_t Size = 0;
    // A link to a file inside the folder: that file. The run follows the
    // link only while it leads there.
    std::optional<FileId> LinkedTo;
    int64_t ModifiedNs = 0;  // nanoseconds since the epoch
    uint32_t Mode = 0;       // st_mode
};

// What a copy of a folder takes from it.
struct FolderStamp {
    int64_t ModifiedNs = 0;
    uint32_t Mode = 0;  // st_mode
};

struct FolderListing {
    bool Opened = false;
    std::string Problem;               // why the folder could not be listed, a sentence
    std::vector<FolderEntry> Files;    // sorted by RelPath (byte order)
    std::vector<std::string> Folders;  // every sub-folder, empty ones too, sorted
    // The time and mode of the folder ("") and of every sub-folder, as the
    // listing saw them.
    std::map<std::string, FolderStamp> Stamps;
    // What was left out and why (special files, links that lead out of the
    // folder, links to folders), each a sentence.
    std::vector<std::string> Notes;
};

// Bumped by a listing at every entry it looks at: a listing that moves is
// slow, not hung.
using ListProgress = std::atomic<int64_t>;

// A folder by device and inode.
struct FolderId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};
// The folder at `path` (following links), when it can be looked at.
std::optional<FolderId> FolderIdOf(const std::string& path);

// Lists the folder at `root`: regular files; a link is taken only when it
// leads to a regular file inside the folder. Deeper than kMaxFolderDepth is
// refused with a note. `dataFolder`, the run's data folder, is left out with
// a note where it lies inside: the copy is made there, and its job file,
// lock and .tmp files are no part of the folder.
inline constexpr int kMaxFolderDepth = 64;
FolderListing ListFolderTree(const std::string& root, ListProgress* progress = nullptr,
                             std::optional<FolderId> dataFolder = std::nullopt);

// Every root listed at once, each on a thread of its own. The wait ends when
// every root has answered, when `wait` has passed, or, once one root has
// answered, when each of the others has gone `stall` without a step (a share
// that hangs). A root left out gets Opened false and a Problem that says so
// (its listing goes on alone and is dropped). `list` lists one root
// (none: ListFolderTree; tests give one that hangs); it must own everything it
// uses, since its thread may outlive the call.
using FolderLister = std::function<FolderListing(const std::string& root, ListProgress* progress)>;
std::vector<FolderListing> ListFoldersWithin(const std::vector<std::string>& roots,
                                             std::chrono::milliseconds wait,
                                             std::chrono::milliseconds stall,
                                             const FolderLister& list = {});

// Once one row has said what it is, how long the others get: a share that
// hangs must not hold Go.
inline constexpr std::chrono::milliseconds kOthersAfterFirst{300};

// What each path is (following links, as a source row is opened): 1 a
// folder, 0 something else, -1 no answer or no such path. Waited for until
// every path has answered, until `wait` has passed, until `othersAfter`
// after the first answer, or until `stopped` holds (asked every 50 ms; a
// stop by the user). `kindOf` looks at one path (tests give one that hangs);
// it must own everything it uses.
using PathKindLook = std::function<int(const std::string& path)>;
int FolderKindOf(const std::string& path);
std::vector<int> FolderKindsWithin(const std::vector<std::string>& paths,
                                   std::chrono::milliseconds wait,
                                   std::chrono::milliseconds othersAfter = kOthersAfterFirst,
                                   const PathKindLook& kindOf = FolderKindOf,
                                   const std::function<bool()>& stopped = nullptr);

}  // namespace tavrel
