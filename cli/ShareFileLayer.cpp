#include "ShareFileLayer.h"

#include <cerrno>

#include "SourceAddress.h"

namespace tavrel::cli {

namespace {

// As long as the window gives the desktop to say where a share is.
constexpr auto kLookupWait = std::chrono::milliseconds(2000);
// Between two tries of one share, whatever the run's pause: a try that
// mounts may take the server's whole answer time.
constexpr auto kRetryGap = std::chrono::seconds(5);

}  // namespace

std::string ShareFileLayer::Locate(const std::string& path) {
    if (!NamesShare(path)) return path;
    {
        std::lock_guard lock(sharesLock_);
        Share& share = shares_[path];
        if (!share.Path.empty()) return share.Path;
        if (share.Trying || Clock::now() < share.Next) return {};
        share.Trying = true;
    }
    AddressOptions options;
    options.LookupWait = kLookupWait;
    options.Mount = true;  // no prompt: a guest, or the keyring's login
    const SourceAddress found = ResolveSourceAddress(path, options);
    std::lock_guard lock(sharesLock_);
    Share& share = shares_[path];
    share.Trying = false;
    share.Next = Clock::now() + kRetryGap;
    if (found.Problem.empty() && !found.Path.empty() && found.Path.front() == '/')
        share.Path = found.Path;
    return share.Path;
}

void ShareFileLayer::Forget(const std::string& address) {
    if (!NamesShare(address)) return;
    std::lock_guard lock(sharesLock_);
    shares_[address].Path.clear();
}

int ShareFileLayer::OpenSource(const SourcePath& source, int64_t& size) {
    // A folder's file is reached from its row's folder, which is a path.
    if (source.Tree) return PosixFileLayer::OpenSource(source, size);
    const std::string local = Locate(source.Path);
    if (local.empty()) return -1;
    const int fd = PosixFileLayer::OpenSource(local, size);
    if (fd < 0) Forget(source.Path);
    return fd;
}

bool ShareFileLayer::SameFile(int fd, const std::string& path) {
    const std::string local = Locate(path);
    return !local.empty() && PosixFileLayer::SameFile(fd, local);
}

int ShareFileLayer::FactsAt(const std::string& path, FileFacts& facts) {
    const std::string local = Locate(path);
    return local.empty() ? ENOENT : PosixFileLayer::FactsAt(local, facts);
}

int ShareFileLayer::FreshFactsAt(const SourcePath& source, FileFacts& facts) {
    if (source.Tree) return PosixFileLayer::FreshFactsAt(source, facts);
    const std::string local = Locate(source.Path);
    return local.empty() ? ENOENT : PosixFileLayer::FreshFactsAt(local, facts);
}

PathKind ShareFileLayer::KindOf(const std::string& path) {
    const std::string local = Locate(path);
    return local.empty() ? PathKind::Missing : PosixFileLayer::KindOf(local);
}

int64_t ShareFileLayer::FileSize(const std::string& path) {
    const std::string local = Locate(path);
    return local.empty() ? -1 : PosixFileLayer::FileSize(local);
}

ShareFileLayer& ProcessShareFileLayer() {
    static auto* layer = new ShareFileLayer;
    return *layer;
}

}  // namespace tavrel::cli
