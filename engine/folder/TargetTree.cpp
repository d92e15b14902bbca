/*
 * Reaches everything below a base folder one name at a time, each opened relative to the
 * descriptor of the folder before it, so a link below the base stops the walk instead of
 * redirecting it. A relative path goes through RelPathProblem before it is split, and OpenFolders
 * then walks its folder part. The last name of a file is looked at or created relative to the
 * descriptor that comes back. Folders are made by MakeTargetFolders alone, so it has to run before
 * MakeEmptyFile can work in a new sub-folder.
 */
#include "TargetTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavrel {

namespace {

std::vector<std::string> Parts(const std::string& relPath) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= relPath.size()) {
        const size_t slash = relPath.find('/', from);
        // Without a slash the count is huge and substr stops at the end of the text: "a/b" gives
        // "a", then "b".
        parts.push_back(relPath.substr(from, slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return parts;
}

// O_NOFOLLOW covers just the last name of a path, which is why the folders are opened singly.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the first `count` folders of `parts` below `base`, making them when
// `make`. Returns the fd of the innermost, or -1 with errno.
int OpenFolders(const std::string& base, const std::vector<std::string>& parts, size_t count,
                bool make) {
    // The base itself may be a link, since O_NOFOLLOW is left out here.
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i < count; ++i) {
        // EEXIST is no failure yet: the openat below accepts a folder and refuses a link or a
        // file.
        if (make && ::mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(dir);
            errno = err;
            return -1;
        }
        const int next = ::openat(dir, parts[i].c_str(), kDirFlags);
        // Saved because close may change errno, which callers read to tell a missing folder from a
        // blocked one.
        const int err = errno;
        ::close(dir);
        errno = err;
        dir = next;
    }
    return dir;
}

}  // namespace

std::string MakeTargetFolders(const std::string& base, const std::string& relDir) {
    if (relDir.empty()) {
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return "The folder \"" + base + "\" cannot be used: " + std::strerror(errno) + ".";
        return {};
    }
    if (std::string problem = RelPathProblem(relDir); !problem.empty()) return problem;
    const std::vector<std::string> parts = Parts(relDir);
    const int fd = OpenFolders(base, parts, parts.size(), true);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            return "The folder \"" + relDir + "\" in \"" + base +
                   "\" is in the way: something on its path is a link or a file, not a folder.";
        return "Cannot make the folder \"" + relDir + "\" in \"" + base + "\": " +
               std::strerror(err) + ".";
    }
    ::close(fd);
    return {};
}

PathKind TargetKind(const std::string& base, const std::string& relPath) {
    if (!RelPathProblem(relPath).empty()) return PathKind::Other;
    const std::vector<std::string> parts = Parts(relPath);
    // For "a/b/c" this opens "a/b" and leaves "c" to fstatat; for "c" it opens just the base.
    const int fd = OpenFolders(base, parts, parts.size() - 1, false);
    if (fd < 0) return errno == ENOENT ? PathKind::Missing : PathKind::Other;
    struct stat st {};
    const int got = ::fstatat(fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int err = errno;
    ::close(fd);
    if (got != 0) return err == ENOENT ? PathKind::Missing : PathKind::Other;
    return S_ISREG(st.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

int OpenTargetFolder(const std::string& base, const std::string& relDir) {
    if (relDir.empty()) return OpenFolders(base, {}, 0, false);
    if (!RelPathProblem(relDir).empty()) {
        errno = EINVAL;
        return -1;
    }
    const std::vector<std::string> parts = Parts(relDir);
    return OpenFolders(base, parts, parts.size(), false);
}

int MakeEmptyFile(const std::string& base, const std::string& relPath) {
    if (!RelPathProblem(relPath).empty()) return EINVAL;
    const std::vector<std::string> parts = Parts(relPath);
    const int dir = OpenFolders(base, parts, parts.size() - 1, false);
    if (dir < 0) return errno;
    // O_EXCL makes any existing name fail with EEXIST, even a dangling link.
    const int fd = ::openat(dir, parts.back().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fsync(fd) != 0) err = errno;
        ::close(fd);
        if (err == 0) ::fsync(dir);  // the new name: best effort, as for a folder
    }
    ::close(dir);
    return err;
}

}  // namespace tavrel
