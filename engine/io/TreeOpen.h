// Opening a file or folder of a folder run's row: from the row's folder,
// part by part, never through a link and never out of the folder. Between
// the listing and the open, a sub-folder may become a link to elsewhere or a
// link may be pointed at another file; neither may make the run read a byte
// from outside the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel {

// Which file it is: what a link the listing allowed must still lead to.
struct FileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const FileId&) const = default;
};

// A place below a row's folder, as the listing found it.
struct TreeSpot {
    std::string Root;  // the row's folder, as given (followed as given)
    std::string Rel;   // below it: "sub/name"; empty for the folder itself
    // The size the listing found; -1 when it does not matter (a folder).
    int64_t ListedSize = -1;
    // The listing found a link at Rel leading to a plain file inside the
    // folder: that file. Only a link to it, inside the folder, is followed.
    std::optional<FileId> LinkedTo;
};

// Opens spot.Rel below spot.Root with `flags` (O_CLOEXEC is added), the
// parts between never through a link: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW
// part by part. With LinkedTo, the link is resolved within the folder and
// the file opened must be that one (device and inode) and a plain file.
// The descriptor, or -1 with errno set (ELOOP for a link where none may be,
// EXDEV for a path that leaves the folder, ESTALE for a link that leads to
// another file now).
int OpenInTree(const TreeSpot& spot, int flags);

// Whether openat2 is tried first (the default). Tests turn it off to try
// the part-by-part way that kernels without it take.
void UseOpenat2(bool use);

// The folder of the spot's file (Rel's folder part), with nothing listed.
TreeSpot FolderOfSpot(const TreeSpot& spot);

}  // namespace tavrel
