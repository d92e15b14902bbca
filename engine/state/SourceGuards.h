// The sources a run has given up, as its workers share them (SourceCheck.h
// says when a source is given up).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tavrel {

// What the workers of a run share about their sources' checks.
struct SourceGuards {
    std::mutex GivenUpLock;            // guards GivenUp; taken with no lock, or inside QueueLock
    std::vector<std::string> GivenUp;  // "\"path\" why", one per source given up
    bool NoSourceLeft = false;         // guarded by QueueLock
};

}  // namespace tavrel
