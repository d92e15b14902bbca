// Sources given as the address of a share that could not be reached when
// the run began (its server hung, frozen or absent). Such a row is a source
// that is down, as a path on a dead mount is: its worker keeps trying, and
// every try looks for the desktop's mount of the share and, when there is
// none, mounts it (as a guest, or with a login that the desktop's keyring
// keeps: no question is asked during a run). Paths pass through untouched.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "FileLayer.h"

namespace tavrel::cli {

class ShareFileLayer : public PosixFileLayer {
public:
    int OpenSource(const SourcePath& source, int64_t& size) override;
    bool SameFile(int fd, const std::string& path) override;
    int FactsAt(const std::string& path, FileFacts& facts) override;
    int FreshFactsAt(const SourcePath& source, FileFacts& facts) override;
    PathKind KindOf(const std::string& path) override;
    int64_t FileSize(const std::string& path) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Share {
        std::string Path;        // where the desktop serves it; empty: not found
        Clock::time_point Next;  // no new try before then
        bool Trying = false;     // a try is under way, on some worker's thread
    };
    // The path for `path`: itself when it is no share's address; else the
    // path of the share's mount, looked for (and mounted) at most once per
    // few seconds, or empty text while it cannot be reached.
    std::string Locate(const std::string& path);
    // After an open through the path failed: look again at the next try.
    void Forget(const std::string& address);

    std::mutex sharesLock_;  // guards shares_
    std::map<std::string, Share> shares_;
};

// The one layer of the process: it outlives every worker, also those a quit
// leaves behind.
ShareFileLayer& ProcessShareFileLayer();

}  // namespace tavrel::cli
