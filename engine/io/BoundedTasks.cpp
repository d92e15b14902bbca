#include "BoundedTasks.h"

namespace tavrel {

namespace {

struct LookupThreads {
    std::mutex Lock;  // guards Alive
    std::condition_variable Changed;
    int Alive = 0;
};

LookupThreads& Threads() {
    // Never destroyed: a thread may still end while the process exits.
    static auto* threads = new LookupThreads;
    return *threads;
}

}  // namespace

namespace detail {

void LookupThreadStarts() {
    std::lock_guard lock(Threads().Lock);
    ++Threads().Alive;
}

void LookupThreadEnds() {
    LookupThreads& threads = Threads();
    {
        std::lock_guard lock(threads.Lock);
        --threads.Alive;
    }
    threads.Changed.notify_all();
}

}  // namespace detail

bool WaitForLookupThreads(std::chrono::milliseconds timeout) {
    LookupThreads& threads = Threads();
    std::unique_lock lock(threads.Lock);
    return threads.Changed.wait_for(lock, timeout, [&] { return threads.Alive == 0; });
}

}  // namespace tavrel
