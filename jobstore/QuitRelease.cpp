#include "QuitRelease.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tavrel {

namespace {

struct Releases {
    // Guards everything below; held while the releases run, so that a second
    // quit waits until the first one has let go of everything.
    std::mutex Lock;
    std::vector<std::pair<uint64_t, std::function<void()>>> Entries;
    uint64_t NextTicket = 1;
};

Releases& TheReleases() {
    // Never destroyed: a quit may come from a thread while the main thread
    // runs the static destructors.
    static auto* releases = new Releases;
    return *releases;
}

}  // namespace

uint64_t RegisterQuitRelease(std::function<void()> release) {
    Releases& releases = TheReleases();
    std::lock_guard lock(releases.Lock);
    const uint64_t ticket = releases.NextTicket++;
    releases.Entries.emplace_back(ticket, std::move(release));
    return ticket;
}

void UnregisterQuitRelease(uint64_t ticket) {
    if (ticket == 0) return;
    Releases& releases = TheReleases();
    std::lock_guard lock(releases.Lock);
    std::erase_if(releases.Entries, [ticket](const auto& entry) { return entry.first == ticket; });
}

void ReleaseForQuit() {
    Releases& releases = TheReleases();
    std::lock_guard lock(releases.Lock);
    for (auto entry = releases.Entries.rbegin(); entry != releases.Entries.rend(); ++entry) {
        try {
            entry->second();
        } catch (...) {
            // The process ends next: what could not be let go ends with it.
        }
    }
    releases.Entries.clear();
}

}  // namespace tavrel
