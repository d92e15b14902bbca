// Hashes the file as it is built: the recorded blocks that run on without a
// gap from offset 0 are read back from the .tmp (while the page cache still
// holds them) and hashed on a thread of the run, so the end of a run waits
// only for the tail. Never takes QueueLock or TargetLock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Digest.h"

namespace tavrel {

class PrefixHasher {
public:
    // `wake` is called on the hasher's thread when the whole file is hashed
    // or the hash has failed, so that a waiting monitor looks again.
    PrefixHasher(std::string tmpPath, int64_t totalSize, std::function<void()> wake);
    ~PrefixHasher();  // stops and joins
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // A block is recorded (its data synced in the .tmp). Any thread; the
    // hasher's lock is innermost of all.
    void Recorded(int64_t offset, uint32_t length);
    // Recorded blocks lost their records (they go back to the queue; the
    // lowest of them at `lowest`). When the hash has taken in any of them,
    // or may have, it is given up, and the end of the run hashes the whole
    // file from the disk instead.
    void Dropped(int64_t lowest, const std::set<int64_t>& offsets);
    // Starts hashing with this kind; a later call does nothing.
    void Begin(DigestKind kind);
    // Whether the thread has hashed all it can (every byte recorded without
    // a gap from 0), or has failed, or was never begun.
    bool CaughtUp();

    struct Result {
        std::optional<std::string> Hex;  // the whole file's checksum
        std::string Error;               // why the .tmp could not be read back
    };
    // Stops the thread. With `wholeFile` (every block recorded) it first
    // waits until the whole file is hashed.
    Result Finish(bool wholeFile);

private:
    void Loop(DigestKind kind);

    const std::string tmpPath_;
    const int64_t totalSize_;
    const std::function<void()> wake_;

    std::mutex hashLock_;  // guards everything below; innermost of all locks
    std::condition_variable changed_;
    std::map<int64_t, uint32_t> ahead_;  // recorded blocks past the gapless run
    int64_t recordedEnd_ = 0;            // end of the recorded run from 0
    int64_t hashedEnd_ = 0;
    bool begun_ = false;
    bool stop_ = false;
    bool done_ = false;  // hashed to the end, or failed
    bool abandoned_ = false;  // see Dropped: no result
    std::optional<std::string> hex_;
    std::string error_;
    std::thread thread_;
};

// The checksum of the first `size` bytes of a file, read in one pass; empty
// with `error` set when the file cannot be read that far.
std::string HashFile(const std::string& path, int64_t size, DigestKind kind, std::string& error);

}  // namespace tavrel
