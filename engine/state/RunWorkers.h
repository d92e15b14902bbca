// The worker threads of a run. Ending this object joins every thread that
// was not detached, so a run state never outlives its workers; a worker left
// behind in a call that never came back (see InFlightReads.h) is detached
// instead: it touches nothing of the run once the run is sealed.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "InFlightReads.h"
#include "RunState.h"

namespace tavrel {

struct RunState::Workers {
    std::vector<std::thread> Threads;
    // The run's calls in flight; each worker keeps it alive as long as it runs.
    std::shared_ptr<InFlightReads> InFlight = std::make_shared<InFlightReads>();

    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { JoinAll(); }

    // The end of the run: no given-up worker rejoins from here on, and those
    // left behind are not waited for.
    void JoinAll() {
        InFlight->SealNow();
        for (auto& thread : Threads) {
            if (!thread.joinable()) continue;
            if (InFlight->LeftBehind(thread.get_id()))
                thread.detach();
            else
                thread.join();
        }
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
