/*
 * Lists folder trees by recursive descent and puts a time limit on questions to folders that may
 * not answer. One Walk is handed down through all levels and gathers files, folders and notes.
 * Trouble with a single entry becomes a note and the walk goes on; only a root that cannot be
 * opened, or that misses the deadline, sets Problem. The two bounded functions run one task per
 * path and return their results in the order of the paths given.
 */
#include "FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "BoundedTasks.h"
#include "PathParts.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The canonical path, or empty text.
std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// True only for paths strictly below root. The character after the prefix must be a slash: with
// root "/data/a", "/data/a/x" passes but "/data/ab/x" does not. The root "/" already ends in its
// slash and needs no such test.
bool Inside(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root == "/" || path[root.size()] == '/');
}

struct Walk {
    std::string Root;      // as given
    std::string RealRoot;  // canonical, for links
    FolderListing Out;
};

// Takes over dirFd: closedir releases it at the end, or close does when fdopendir fails. `rel` is
// the path below the root, empty for the root itself. Each level keeps its descriptor open while
// its subfolders are walked.
void ListLevel(Walk& walk, int dirFd, const std::string& rel, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        walk.Out.Notes.push_back("The folder " + Quoted(rel) +
                                 " could not be listed: " + std::strerror(errno) + ".");
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    // readdir gives names in no set order; sorting makes the notes come out the same way each
    // time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // Looked up relative to the open folder and without following links, so a link shows up as
        // a link and reaches its own branch below.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.Out.Notes.push_back("Skipped " + Quoted(relPath) + ": " + std::strerror(errno) +
                                     ".");
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            walk.Out.Files.push_back({relPath, static_cast<int64_t>(st.st_size)});
        } else if (S_ISDIR(st.st_mode)) {
            // The root is depth 0. With a limit of 3, "a/b/c" would still be entered and "a/b/c/d"
            // skipped. This also bounds the recursion and the number of open descriptors.
            if (depth >= kMaxFolderDepth) {
                walk.Out.Notes.push_back("Skipped the folder " + Quoted(relPath) +
                                         ": it lies deeper than " +
                                         std::to_string(kMaxFolderDepth) + " folders.");
                continue;
            }
            // O_NOFOLLOW makes the open fail if the name has turned into a link since fstatat
            // looked at it.
            const int sub = ::openat(::dirfd(dir), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                walk.Out.Notes.push_back("The folder " + Quoted(relPath) + " could not be opened: " +
                                         std::strerror(errno) + ".");
                continue;
            }
            walk.Out.Folders.push_back(relPath);
            ListLevel(walk, sub, relPath, depth + 1);
        } else if (S_ISLNK(st.st_mode)) {
            // A link is followed only to a regular file within the folder.
            const std::string target = RealPath(JoinPath(walk.Root, relPath));
            struct stat linked {};
            // The target is canonical, so chains of links and ".." are resolved before the
            // comparison. A dangling link gives empty text and ends here too.
            if (target.empty() || !Inside(target, walk.RealRoot) ||
                ::stat(target.c_str(), &linked) != 0) {
                walk.Out.Notes.push_back("Skipped the link " + Quoted(relPath) +
                                         ": it does not lead to a file inside the folder.");
            } else if (S_ISREG(linked.st_mode)) {
                // Listed under the link's own name, but with the size of the file it leads to.
                walk.Out.Files.push_back({relPath, static_cast<int64_t>(linked.st_size)});
            } else {
                // Leaving these out also keeps the walk from circling through a link to a parent
                // folder.
                walk.Out.Notes.push_back("Skipped the link " + Quoted(relPath) +
                                         ": links to folders are not followed.");
            }
        } else {
            walk.Out.Notes.push_back("Skipped " + Quoted(relPath) +
                                     ": it is a special file, not a plain file.");
        }
    }
    ::closedir(dir);
}

}  // namespace

FolderListing ListFolderTree(const std::string& root) {
    Walk walk;
    walk.Root = root;
    // No O_NOFOLLOW here: the root itself may be a link to a folder.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        walk.Out.Problem = "The folder " + Quoted(root) + " cannot be opened: " +
                           std::strerror(errno) + ".";
        return walk.Out;
    }
    walk.RealRoot = RealPath(root);
    if (walk.RealRoot.empty()) walk.RealRoot = root;
    walk.Out.Opened = true;
    ListLevel(walk, fd, "", 0);
    // The walk's order is not plain string order: it visits folder "a" before "a.txt" and so
    // yields "a/x" first, while "a.txt" sorts before "a/x" because '.' precedes '/'.
    std::sort(walk.Out.Files.begin(), walk.Out.Files.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.RelPath < b.RelPath; });
    std::sort(walk.Out.Folders.begin(), walk.Out.Folders.end());
    return walk.Out;
}

std::vector<FolderListing> ListFoldersWithin(const std::vector<std::string>& roots,
                                             std::chrono::milliseconds wait,
                                             const FolderLister& list) {
    std::vector<std::function<FolderListing()>> tasks;
    // Each task holds its own copies of the root and the lister, so it does not lean on the
    // caller's variables.
    for (const std::string& root : roots) tasks.push_back([root, list] { return list(root); });
    // A single deadline covers all the roots together; it is not a wait per root.
    auto results =
        RunBounded<FolderListing>(std::move(tasks), std::chrono::steady_clock::now() + wait);
    std::vector<FolderListing> listings(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) {
        if (results[i]) {
            listings[i] = std::move(*results[i]);
        } else {
            // Whole seconds, rounded down: a wait of 2500 ms reads as 2 s.
            listings[i].Problem = "The folder " + Quoted(roots[i]) + " did not answer within " +
                                  std::to_string(wait.count() / 1000) + " s.";
        }
    }
    return listings;
}

// One number per path, in order: 1 for a folder, 0 for anything else that exists, -1 when stat
// fails or no answer came in time. stat follows links, so a link to a folder counts as 1.
std::vector<int> FolderKindsWithin(const std::vector<std::string>& paths,
                                   std::chrono::milliseconds wait) {
    std::vector<std::function<int()>> tasks;
    for (const std::string& path : paths)
        tasks.push_back([path] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return -1;
            return S_ISDIR(st.st_mode) ? 1 : 0;
        });
    auto results = RunBounded<int>(std::move(tasks), std::chrono::steady_clock::now() + wait);
    std::vector<int> kinds;
    for (const auto& result : results) kinds.push_back(result.value_or(-1));
    return kinds;
}

}  // namespace tavrel
