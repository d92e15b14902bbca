/*
 * Tells whether a target file already matches its source, and carries permission bits and
 * modification times from the source listing over to the target. OpenUpFolders has to run before
 * files are written and KeepFolderStamps after the last one, because creating or renaming an entry
 * changes the modification time of the folder that holds it. A stamp that cannot be set is handed
 * back as a sentence, so it does not stop the caller.
 */
#include "FolderTimes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KeepTimes.h"
#include "PathParts.h"
#include "PrefixHasher.h"
#include "TargetTree.h"

namespace tavrel {

namespace {

size_t Depth(const std::string& relDir) {
    return relDir.empty() ? 0 : 1 + static_cast<size_t>(std::count(relDir.begin(), relDir.end(), '/'));
}

}  // namespace

bool AlreadyThere(FileLayer& layer, const std::string& finalPath, const FolderFile& file,
                  bool& verified) {
    verified = false;
    FileFacts there;
    if (layer.FactsAt(finalPath, there) != 0 || there.Size != file.Size) return false;
    // One matching row is enough. A return here leaves `verified` false: the file matched by size
    // and time and was not read.
    if (std::any_of(file.SourceTimes.begin(), file.SourceTimes.end(),
                    [&](int64_t time) { return SameModifiedTime(time, there.ModifiedNs); }))
        return true;
    if (!file.Digest) return false;
    std::string error;
    verified = HashFile(finalPath, file.Size, file.Digest->Kind, error) == file.Digest->Hex;
    return verified;
}

std::string KeepFileStamp(FileLayer& layer, const std::string& finalPath, const FolderFile& file) {
    if (file.SourceTimes.empty()) return {};
    const int err = layer.SetModeAndTimeAt(finalPath, file.Mode, file.SourceTimes.front());
    if (err == 0) return {};
    return "The modification time and permissions of the source could not be kept on \"" +
           finalPath + "\": " + std::strerror(err) + ".";
}

std::vector<std::string> KeepFolderStamps(const std::string& root,
                                          const std::map<std::string, FolderStamp>& stamps) {
    std::vector<std::string> folders;
    for (const auto& [relDir, stamp] : stamps) folders.push_back(relDir);
    // Deepest first, since a parent that gets a mode without search permission would bar the way
    // to its sub-folders. "a/b" (depth 2) goes before "a" (1), and the root (0) comes last.
    std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
        return Depth(a) > Depth(b);
    });
    std::vector<std::string> notes;
    for (const std::string& relDir : folders) {
        const FolderStamp& stamp = stamps.at(relDir);
        const int fd = OpenTargetFolder(root, relDir);
        const int err = fd < 0 ? errno : SetModeAndTime(fd, stamp.Mode, stamp.ModifiedNs);
        if (fd >= 0) ::close(fd);
        // A folder that could not be made is told of at its files already.
        if (err != 0 && err != ENOENT)
            notes.push_back("The modification time and permissions of the folder \"" +
                            JoinPath(root, relDir) + "\" could not be kept: " +
                            std::strerror(err) + ".");
    }
    return notes;
}

void OpenUpFolders(const std::string& root, const std::map<std::string, FolderStamp>& stamps) {
    // The map sorts "a" before "a/b", so a parent is opened up before its children are reached
    // through it.
    for (const auto& [relDir, stamp] : stamps) {
        const int fd = OpenTargetFolder(root, relDir);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd, (st.st_mode & kKeptModeBits) | S_IRWXU);
        ::close(fd);
    }
}

}  // namespace tavrel
