// The monitor without a window: ticks a run every 500 ms until its last
// worker has ended, and turns stop signals into a cancel or a quit. Shared
// by the single-file run and the folder run.
#pragma once

#include <chrono>
#include <functional>

#include "RunTick.h"

namespace tavrel {
struct RunState;
}

namespace tavrel::cli {

class StopSignals;

// After the second signal: long enough for the blocks in hand of sources
// that answer, short enough to be "at once" for a person.
inline constexpr auto kQuitWait = std::chrono::milliseconds(500);

struct TickLoopEnd {
    bool Quit = false;       // a second signal: end at once (the run is not ended)
    bool Cancelled = false;  // a signal cancelled the run during this loop
};

// `signalsSeen` counts the signals acted on so far; it carries over from one
// file's run to the next. The first signal cancels the run and calls
// `onCancel`; a later one returns with Quit. `onTick` gets every tick.
TickLoopEnd TickUntilEnded(RunState& run, StopSignals& signals, int& signalsSeen,
                           const std::function<void(const RunTickResult&)>& onTick,
                           const std::function<void()>& onCancel);

}  // namespace tavrel::cli
