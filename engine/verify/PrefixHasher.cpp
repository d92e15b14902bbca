#include "PrefixHasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavrel {

namespace {

// Large enough that a read costs little beside the hash, small enough that
// the piece the kernel copies in is still in the core's nearest caches when
// the hash reads it: at 128 KiB a cached 1 GiB file hashed a third slower
// than at 64 KiB, where it keeps pace with `openssl dgst`.
constexpr size_t kHashPiece = 64 << 10;

// Reads exactly `length` bytes at `offset`; an errno value, or EIO when the
// file ends first.
int ReadExactly(int fd, char* buffer, size_t length, int64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string ReadError(const std::string& path, int err) {
    return "Cannot read back \"" + path + "\" to check its checksum: " + std::strerror(err);
}

}  // namespace

PrefixHasher::PrefixHasher(std::string tmpPath, int64_t totalSize, std::function<void()> wake)
    : tmpPath_(std::move(tmpPath)), totalSize_(totalSize), wake_(std::move(wake)) {}

PrefixHasher::~PrefixHasher() {
    Finish(false);
}

void PrefixHasher::Recorded(int64_t offset, uint32_t length) {
    std::lock_guard hashLock(hashLock_);
    if (abandoned_) return;
    if (offset + static_cast<int64_t>(length) <= recordedEnd_) return;
    ahead_[offset] = length;
    bool grew = false;
    for (auto next = ahead_.find(recordedEnd_); next != ahead_.end();
         next = ahead_.find(recordedEnd_)) {
        recordedEnd_ += next->second;
        ahead_.erase(next);
        grew = true;
    }
    if (grew) changed_.notify_all();
}

void PrefixHasher::Dropped(int64_t lowest, const std::set<int64_t>& offsets) {
    std::lock_guard hashLock(hashLock_);
    if (abandoned_) return;
    if (lowest >= recordedEnd_) {
        // Not taken in yet: they are simply not recorded any more.
        for (const int64_t offset : offsets) ahead_.erase(offset);
        return;
    }
    abandoned_ = true;
    stop_ = true;
    done_ = true;
    hex_.reset();
    error_.clear();
    changed_.notify_all();
}

void PrefixHasher::Begin(DigestKind kind) {
    std::lock_guard hashLock(hashLock_);
    if (begun_ || stop_) return;
    begun_ = true;
    thread_ = std::thread([this, kind] { Loop(kind); });
}

bool PrefixHasher::CaughtUp() {
    std::lock_guard hashLock(hashLock_);
    return !begun_ || done_ || hashedEnd_ >= recordedEnd_;
}

PrefixHasher::Result PrefixHasher::Finish(bool wholeFile) {
    std::unique_lock hashLock(hashLock_);
    // Every block recorded means the gapless run reaches the end; without
    // that, waiting could never end (the caller hashes the file itself).
    if (wholeFile && begun_ && !stop_ && recordedEnd_ >= totalSize_)
        changed_.wait(hashLock, [this] { return done_; });
    stop_ = true;
    changed_.notify_all();
    std::thread thread = std::move(thread_);
    hashLock.unlock();
    if (thread.joinable()) thread.join();
    hashLock.lock();
    return {hex_, error_};
}

void PrefixHasher::Loop(DigestKind kind) {
    std::unique_ptr<char[]> buffer;
    std::optional<Hasher> hash;
    int fd = -1;
    std::string error;
    try {
        buffer = std::make_unique<char[]>(kHashPiece);
        hash.emplace(kind);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    std::unique_lock hashLock(hashLock_);
    while (error.empty() && !stop_ && hashedEnd_ < totalSize_) {
        if (hashedEnd_ >= recordedEnd_) {
            changed_.wait(hashLock, [this] { return stop_ || hashedEnd_ < recordedEnd_; });
            continue;
        }
        const int64_t from = hashedEnd_;
        const auto length = static_cast<size_t>(std::min<int64_t>(recordedEnd_ - from, kHashPiece));
        // The read and the hash run outside the lock: recording never waits
        // for them.
        hashLock.unlock();
        if (fd < 0) fd = ::open(tmpPath_.c_str(), O_RDONLY | O_CLOEXEC);
        const int err = fd < 0 ? errno : ReadExactly(fd, buffer.get(), length, from);
        if (err != 0) {
            error = ReadError(tmpPath_, err);
        } else {
            try {
                hash->Update(buffer.get(), length);
            } catch (const std::exception& failure) {
                error = failure.what();
            }
        }
        hashLock.lock();
        if (error.empty()) hashedEnd_ = from + static_cast<int64_t>(length);
    }
    if (fd >= 0) ::close(fd);
    if (error.empty() && !abandoned_ && hashedEnd_ >= totalSize_) {
        try {
            hex_ = hash->FinishHex();
        } catch (const std::exception& failure) {
            error = failure.what();
        }
    }
    if (abandoned_) {
        changed_.notify_all();
        return;
    }
    error_ = error;
    const bool finished = hex_.has_value() || !error_.empty();
    done_ = finished;
    changed_.notify_all();
    hashLock.unlock();
    if (finished && wake_) wake_();
}

std::string HashFile(const std::string& path, int64_t size, DigestKind kind, std::string& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ReadError(path, errno);
        return {};
    }
    std::string hex;
    try {
        Hasher hash(kind);
        auto buffer = std::make_unique<char[]>(kHashPiece);
        for (int64_t at = 0; at < size && error.empty();) {
            const auto length = static_cast<size_t>(std::min<int64_t>(size - at, kHashPiece));
            if (const int err = ReadExactly(fd, buffer.get(), length, at); err != 0) {
                error = ReadError(path, err);
                break;
            }
            hash.Update(buffer.get(), length);
            at += static_cast<int64_t>(length);
        }
        if (error.empty()) hex = hash.FinishHex();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    ::close(fd);
    return error.empty() ? hex : std::string();
}

}  // namespace tavrel
