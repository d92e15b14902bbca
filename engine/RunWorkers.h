// The worker threads of a run. Ending this object joins every thread that
// was not detached, so a run state never outlives its workers.
#pragma once

#include <thread>
#include <vector>

#include "RunState.h"

namespace tavrel {

struct RunState::Workers {
    std::vector<std::thread> Threads;

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { JoinAll(); }

    void JoinAll() {
        for (auto& thread : Threads)
            if (thread.joinable()) thread.join();
        Threads.clear();
    }
    // For a close that gives up on a worker stuck in a hung read.
    void DetachAll() {
        for (auto& thread : Threads)
            if (thread.joinable()) thread.detach();
        Threads.clear();
    }
};

}  // namespace tavrel
