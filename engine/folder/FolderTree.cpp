/*
 * Lists the folder trees of several shares, and looks up what kind of thing a path is, under a
 * time limit. ListFolderTree opens one root and ListLevel descends from it, both filling the one
 * Walk; trouble with a single entry becomes a note and the walk goes on, while a root that cannot
 * be opened sets Problem. ListFoldersWithin runs one listing per root through RunBounded and
 * watches their step counters to tell a slow share from a hanging one. FolderKindsWithin bounds
 * plain stat look-ups in the same way, but by time alone.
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
#include <optional>

#include "BoundedTasks.h"
#include "PathParts.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Needs canonical paths without a trailing slash, "/" excepted. The character after the prefix
// must be a slash, so "/srv/ab" is not inside "/srv/a"; the root itself does not count as inside
// either.
bool Inside(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root == "/" || path[root.size()] == '/');
}

// The cast comes before the multiplication so that it is done in 64 bits: 2 s and 500000000 ns
// give 2500000000.
int64_t ModifiedNsOf(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

FolderEntry EntryOf(const std::string& relPath, const struct stat& st) {
    FolderEntry entry;
    entry.RelPath = relPath;
    entry.Size = static_cast<int64_t>(st.st_size);
    entry.ModifiedNs = ModifiedNsOf(st);
    entry.Mode = static_cast<uint32_t>(st.st_mode);
    return entry;
}

FolderStamp StampOf(const struct stat& st) {
    return {ModifiedNsOf(st), static_cast<uint32_t>(st.st_mode)};
}

// What all levels of one listing share: the results gathered so far, the root in both spellings
// and the step counter, which is null when nobody watches.
struct Walk {
    std::string Root;      // as given
    std::string RealRoot;  // canonical, for links
    FolderListing Out;
    ListProgress* Progress = nullptr;
    std::optional<FolderId> DataFolder;

    void Step() {
        // Relaxed order is enough: the count only shows movement and guards no other data.
        if (Progress) Progress->fetch_add(1, std::memory_order_relaxed);
    }
};

// Takes over `dirFd`: closedir releases it at the end, or close when no stream can be made from
// it. One descriptor stays open per level during the descent, so the depth limit bounds these as
// well as the recursion.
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
        walk.Step();
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relPath = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // Counted before the call, so a stat that hangs shows up as a counter standing still,
        // while a large folder keeps it moving.
        walk.Step();
        // Links are looked at as themselves; if they were followed here, the link branch below
        // would not be reached and a link to a folder would be walked.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.Out.Notes.push_back("Skipped " + Quoted(relPath) + ": " + std::strerror(errno) +
                                     ".");
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            walk.Out.Files.push_back(EntryOf(relPath, st));
        } else if (S_ISDIR(st.st_mode)) {
            // Compared by device and inode, so the data folder is recognised whatever path leads
            // to it. Walking into it would list the copies as sources.
            if (walk.DataFolder && walk.DataFolder->Device == static_cast<uint64_t>(st.st_dev) &&
                walk.DataFolder->Inode == static_cast<uint64_t>(st.st_ino)) {
                walk.Out.Notes.push_back("Skipped the folder " + Quoted(relPath) +
                                         ": it is the data folder, where the copy is made.");
                continue;
            }
            // The root's entries have depth 0. With a limit of 2, "a/b" and its files would be
            // listed, but "a/b/c" would be skipped.
            if (depth >= kMaxFolderDepth) {
                walk.Out.Notes.push_back("Skipped the folder " + Quoted(relPath) +
                                         ": it lies deeper than " +
                                         std::to_string(kMaxFolderDepth) + " folders.");
                continue;
            }
            // O_NOFOLLOW makes the open fail if the entry has become a link since the stat, so the
            // walk cannot be led out of the tree.
            const int sub = ::openat(::dirfd(dir), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                walk.Out.Notes.push_back("The folder " + Quoted(relPath) +
                                         " could not be opened: " + std::strerror(errno) + ".");
                continue;
            }
            // Recorded only once the folder is open; one that cannot be opened gets a note but no
            // stamp.
            walk.Out.Folders.push_back(relPath);
            walk.Out.Stamps[relPath] = StampOf(st);
            ListLevel(walk, sub, relPath, depth + 1);
        } else if (S_ISLNK(st.st_mode)) {
            // A link is followed only to a regular file within the folder.
            const std::string target = RealPath(JoinPath(walk.Root, relPath));
            struct stat linked {};
            if (target.empty() || !Inside(target, walk.RealRoot) ||
                ::stat(target.c_str(), &linked) != 0) {
                walk.Out.Notes.push_back("Skipped the link " + Quoted(relPath) +
                                         ": it does not lead to a file inside the folder.");
            } else if (S_ISREG(linked.st_mode)) {
                // The entry has the link's own path but the size, time and mode of the file it
                // leads to; LinkedTo identifies that file.
                FolderEntry entry = EntryOf(relPath, linked);
                entry.LinkedTo = FileId{static_cast<uint64_t>(linked.st_dev),
                                        static_cast<uint64_t>(linked.st_ino)};
                walk.Out.Files.push_back(std::move(entry));
            } else {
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

// Follows links, so a link to a folder gives the id of the folder itself. A path that is missing
// or not a folder gives no id.
std::optional<FolderId> FolderIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FolderListing ListFolderTree(const std::string& root, ListProgress* progress,
                             std::optional<FolderId> dataFolder) {
    Walk walk;
    walk.Root = root;
    walk.Progress = progress;
    walk.DataFolder = dataFolder;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        walk.Out.Problem =
            "The folder " + Quoted(root) + " cannot be opened: " + std::strerror(errno) + ".";
        return walk.Out;
    }
    walk.RealRoot = RealPath(root);
    // Without a canonical form the root is used as given, and link targets are then compared with
    // that.
    if (walk.RealRoot.empty()) walk.RealRoot = root;
    walk.Out.Opened = true;
    if (struct stat st {}; ::fstat(fd, &st) == 0) walk.Out.Stamps[""] = StampOf(st);
    ListLevel(walk, fd, "", 0);
    // The walk's order is not path order: it takes folder "a" before "a.txt" and so yields "a/x"
    // first, but as whole paths "a.txt" sorts before "a/x".
    std::sort(walk.Out.Files.begin(), walk.Out.Files.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.RelPath < b.RelPath; });
    std::sort(walk.Out.Folders.begin(), walk.Out.Folders.end());
    return walk.Out;
}

std::vector<FolderListing> ListFoldersWithin(const std::vector<std::string>& roots,
                                             std::chrono::milliseconds wait,
                                             std::chrono::milliseconds stall,
                                             const FolderLister& list) {
    using Clock = std::chrono::steady_clock;
    // Each listing's steps, held by its thread too.
    std::vector<std::shared_ptr<ListProgress>> steps;
    std::vector<std::function<FolderListing()>> tasks;
    for (const std::string& root : roots) {
        steps.push_back(std::make_shared<ListProgress>(0));
        // Everything is captured by value, the counter through a shared pointer, since a listing
        // that was given up may still be running after this function has returned.
        tasks.push_back([root, list, step = steps.back()] {
            return list ? list(root, step.get()) : ListFolderTree(root, step.get());
        });
    }
    // When each listing last took a step, as the wait saw it.
    std::vector<int64_t> seen(roots.size(), 0);
    std::vector<Clock::time_point> movedAt(roots.size(), Clock::now());
    // Ends the wait early once at least one listing has ended and each of the others has stood
    // still for `stall`. With 5 s, a row that last moved at 3 s is given up at the first check
    // from 8 s on. One row still moving keeps the wait going for all, up to `wait`.
    const EnoughEnded enough = [&](const std::vector<bool>& ended) {
        const Clock::time_point now = Clock::now();
        bool stuck = true;
        for (size_t i = 0; i < roots.size(); ++i) {
            if (ended[i]) continue;
            const int64_t step = steps[i]->load();
            if (step != seen[i]) {
                seen[i] = step;
                movedAt[i] = now;
            }
            stuck = stuck && now - movedAt[i] >= stall;
        }
        return stuck && std::find(ended.begin(), ended.end(), true) != ended.end();
    };
    auto results = RunBounded<FolderListing>(std::move(tasks), Clock::now() + wait, enough);
    std::vector<FolderListing> listings(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) {
        if (results[i]) {
            listings[i] = std::move(*results[i]);
        } else {
            listings[i].Problem = "The folder " + Quoted(roots[i]) + " did not answer in time.";
        }
    }
    return listings;
}

// 1 for a folder, 0 for anything else that exists, -1 when stat fails. Links are followed.
int FolderKindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

std::vector<int> FolderKindsWithin(const std::vector<std::string>& paths,
                                   std::chrono::milliseconds wait,
                                   std::chrono::milliseconds othersAfter,
                                   const PathKindLook& kindOf,
                                   const std::function<bool()>& stopped) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::function<int()>> tasks;
    for (const std::string& path : paths) tasks.push_back([path, kindOf] { return kindOf(path); });
    std::optional<Clock::time_point> firstAnswer;
    // The clock for the others starts when a check first sees an answer, and an answer of -1
    // counts too. With `othersAfter` at 2 s and an answer seen at 1 s, the wait ends at about 3 s;
    // `stopped` can end it with no answer at all.
    const EnoughEnded enough = [&](const std::vector<bool>& ended) {
        if (!firstAnswer && std::find(ended.begin(), ended.end(), true) != ended.end())
            firstAnswer = Clock::now();
        if (stopped && stopped()) return true;
        return firstAnswer && Clock::now() - *firstAnswer >= othersAfter;
    };
    auto results = RunBounded<int>(std::move(tasks), Clock::now() + wait, enough);
    std::vector<int> kinds;
    // Results keep the order of `paths`. A look-up that did not come back gives -1, the same as a
    // path that cannot be reached.
    for (const auto& result : results) kinds.push_back(result.value_or(-1));
    return kinds;
}

}  // namespace tavrel
