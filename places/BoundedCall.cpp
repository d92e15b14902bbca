/*
 * Runs a callable on a detached thread and waits a limited time for its string. Both sides share
 * ownership of one Pending, so a caller that has given up can return while the thread still stores
 * its late value there.
 */
#include "BoundedCall.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavrel {

namespace {

// Shared by the waiter and the asking thread; the last of them frees it.
struct Pending {
    std::mutex Lock;  // guards Done and Value
    std::condition_variable Answered;
    bool Done = false;
    std::string Value;
};

}  // namespace

BoundedAnswer AskWithin(std::function<std::string()> ask, std::chrono::milliseconds wait,
                        std::function<void()> finished) {
    auto pending = std::make_shared<Pending>();
    std::thread asker([pending, ask = std::move(ask), finished = std::move(finished)] {
        std::string value = ask();
        {
            const std::lock_guard<std::mutex> hold(pending->Lock);
            pending->Value = std::move(value);
            pending->Done = true;
        }
        pending->Answered.notify_all();
        if (finished) finished();
    });
    asker.detach();
    std::unique_lock<std::mutex> hold(pending->Lock);
    BoundedAnswer answer;
    // The predicate catches an answer stored before the wait began, and keeps a spurious wake-up
    // from passing for one.
    answer.InTime = pending->Answered.wait_for(hold, wait, [&] { return pending->Done; });
    if (answer.InTime) answer.Value = std::move(pending->Value);
    return answer;
}

}  // namespace tavrel
