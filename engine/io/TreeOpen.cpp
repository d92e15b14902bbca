#include "TreeOpen.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "PathParts.h"

namespace tavrel {

namespace {

// Set once the kernel (or a sandbox) turned openat2 down as unknown.
std::atomic<bool> noOpenat2{false};

// Closes a descriptor when it goes, keeping errno as the failure left it.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ < 0) return;
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The parts of a relative path; false when one is empty, "." or "..", or
// the path is absolute: such a path was never listed.
bool SplitParts(const std::string& rel, std::vector<std::string>& parts) {
    size_t from = 0;
    while (from <= rel.size()) {
        const size_t slash = rel.find('/', from);
        std::string part = rel.substr(from, slash == std::string::npos ? slash : slash - from);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return true;
}

int OpenWithOpenat2(int rootFd, const std::string& rel, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: the kernel saw a rename race it could not rule out; asked again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    return -1;
}

int OpenPartByPart(int rootFd, const std::vector<std::string>& parts, int flags) {
    int folder = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(folder, parts[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Descriptor done(folder);
        folder = next;
    }
    if (folder < 0) return -1;
    Descriptor last(folder);
    return ::openat(folder, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

// `rel` below the folder open at `rootFd`, no part a link.
int OpenBeneath(int rootFd, const std::string& rel, int flags) {
    if (rel.empty()) return ::openat(rootFd, ".", flags | O_CLOEXEC);
    std::vector<std::string> parts;
    if (!SplitParts(rel, parts)) {
        errno = EXDEV;
        return -1;
    }
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        const int fd = OpenWithOpenat2(rootFd, rel, flags);
        if (fd >= 0) return fd;
        // ENOSYS: an older kernel; EPERM: a sandbox that filters the call.
        // Both are asked again part by part, which is as strict.
        if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
        if (errno != ENOSYS && errno != EPERM && errno != EAGAIN) return -1;
    }
    return OpenPartByPart(rootFd, parts, flags);
}

// A link the listing allowed: resolved now, it must still lead inside the
// folder, and to the very file the listing found there.
int OpenAllowedLink(int rootFd, const TreeSpot& spot, int flags) {
    const std::string realRoot = RealPath(spot.Root);
    const std::string target = RealPath(JoinPath(spot.Root, spot.Rel));
    if (realRoot.empty() || target.empty()) return -1;
    const size_t cut = realRoot == "/" ? 1 : realRoot.size() + 1;
    if (target.size() <= cut || target.compare(0, realRoot.size(), realRoot) != 0 ||
        target[cut - 1] != '/') {
        errno = EXDEV;
        return -1;
    }
    // Opened as any other file of the tree: the link's target, reached
    // from the row's folder with no link on the way.
    Descriptor fd(OpenBeneath(rootFd, target.substr(cut), flags));
    if (fd.Get() < 0) return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    const FileId found{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!S_ISREG(st.st_mode) || found != *spot.LinkedTo) {
        errno = ESTALE;
        return -1;
    }
    return fd.Release();
}

}  // namespace

int OpenInTree(const TreeSpot& spot, int flags) {
    // The row's folder itself is the user's choice, taken as given.
    Descriptor root(::open(spot.Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) return -1;
    if (spot.LinkedTo) return OpenAllowedLink(root.Get(), spot, flags);
    return OpenBeneath(root.Get(), spot.Rel, flags);
}

void UseOpenat2(bool use) {
    noOpenat2.store(!use);
}

TreeSpot FolderOfSpot(const TreeSpot& spot) {
    TreeSpot folder;
    folder.Root = spot.Root;
    const size_t slash = spot.Rel.rfind('/');
    if (slash != std::string::npos) folder.Rel = spot.Rel.substr(0, slash);
    return folder;
}

}  // namespace tavrel
