// Runs look-ups that may hang (an open on a share that stopped answering)
// on threads of their own, all at once, and waits for them a bounded time.
// A look-up that has not ended by then goes on alone and ends whenever its
// call returns; what it finds then is dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrel {

namespace detail {
// Counts the look-up threads alive, for those that must outlive them.
void LookupThreadStarts();
void LookupThreadEnds();
}  // namespace detail

// Waits up to `timeout` until no look-up thread is left; whether none is.
// Tests call it before they destroy a file layer that one may still use.
bool WaitForLookupThreads(std::chrono::milliseconds timeout);

// Whether the tasks that have ended (ended[i]) are enough to go on with.
using EnoughEnded = std::function<bool(const std::vector<bool>& ended)>;

// Each task's result, or nothing for a task that did not end by `deadline`
// (or whose thread could not start, or that threw). The wait also ends once
// `enough` holds, asked whenever a task ends and every `look` meanwhile,
// under the tasks' lock (it must not wait for anything). A
// task must hold everything it uses by value, or by reference to what lives
// as long as the process (or until WaitForLookupThreads).
template <typename Result>
std::vector<std::optional<Result>> RunBounded(
    std::vector<std::function<Result()>> tasks, std::chrono::steady_clock::time_point deadline,
    const EnoughEnded& enough = nullptr,
    std::chrono::milliseconds look = std::chrono::milliseconds(50)) {
    struct Shared {
        std::mutex Lock;  // guards Results, Ended and Left
        std::condition_variable Changed;
        std::vector<std::optional<Result>> Results;
        std::vector<bool> Ended;
        size_t Left = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->Results.resize(tasks.size());
    shared->Ended.resize(tasks.size());
    shared->Left = tasks.size();
    for (size_t i = 0; i < tasks.size(); ++i) {
        detail::LookupThreadStarts();
        try {
            std::thread([shared, i, task = std::move(tasks[i])] {
                std::optional<Result> result;
                try {
                    result = task();
                } catch (...) {
                    // A look-up that fails counts as one that did not answer.
                }
                {
                    std::lock_guard lock(shared->Lock);
                    shared->Results[i] = std::move(result);
                    shared->Ended[i] = true;
                    --shared->Left;
                }
                shared->Changed.notify_all();
                detail::LookupThreadEnds();
            }).detach();
        } catch (const std::system_error&) {
            detail::LookupThreadEnds();
            std::lock_guard lock(shared->Lock);
            shared->Ended[i] = true;
            --shared->Left;
        }
    }
    std::unique_lock lock(shared->Lock);
    while (shared->Left > 0 && std::chrono::steady_clock::now() < deadline &&
           !(enough && enough(shared->Ended))) {
        const auto until =
            enough ? std::min(deadline, std::chrono::steady_clock::now() + look) : deadline;
        shared->Changed.wait_until(lock, until);
    }
    return shared->Results;
}

}  // namespace tavrel
