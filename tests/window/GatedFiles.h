// The real file layer, except that workers wait before they read their first
// block until the test opens the gate: a run then stays in a state for as
// long as the test needs, with every worker alive and holding a block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FileLayer.h"

namespace tavrel::test {

class GatedFiles : public PosixFileLayer {
public:
    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override {
        // Go reads sources on the window's thread too: never held there.
        if (std::this_thread::get_id() != windowThread_) {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            --waiting_;
        }
        return PosixFileLayer::ReadAt(fd, buffer, length, offset);
    }

    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    // A hang guard only: the workers reach the gate at once.
    bool WaitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ == count; });
    }

private:
    const std::thread::id windowThread_ = std::this_thread::get_id();
    std::mutex mutex_;  // guards open_ and waiting_
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace tavrel::test
