#include "TickLoop.h"

#include <algorithm>
#include <chrono>

#include "PauseCancel.h"
#include "RunState.h"
#include "StopSignals.h"

namespace tavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(500);

}  // namespace

TickLoopEnd TickUntilEnded(RunState& run, StopSignals& signals, int& signalsSeen,
                           const std::function<void(const RunTickResult&)>& onTick,
                           const std::function<void()>& onCancel) {
    TickLoopEnd end;
    // Ticks every 500 ms; the last one comes as soon as the last worker has
    // ended and counts the real time since the tick before it.
    auto lastTick = Clock::now();
    for (;;) {
        {
            std::unique_lock wakeLock(run.WakeLock);
            run.WakeUp.wait_until(wakeLock, lastTick + kTick, [&] {
                return RunCanEnd(run) || signals.Count() != signalsSeen;
            });
        }
        if (const int count = signals.Count(); count != signalsSeen) {
            signalsSeen = count;
            if (count >= 2) {
                end.Quit = true;
                return end;
            }
            CancelRun(run);
            end.Cancelled = true;
            onCancel();
        }
        const bool ended = RunCanEnd(run);
        const auto now = Clock::now();
        if (!ended && now < lastTick + kTick) continue;  // woken by a signal
        uint64_t addMs = 500;
        if (ended) {
            // At least 1 ms, so that a run shorter than that still shows its figures.
            addMs = std::max<uint64_t>(
                1,
                static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count()));
        }
        // A tick is 500 ms of the run, as in the window: time while the process
        // was stopped (Ctrl-Z) is not made up for with a burst of ticks.
        lastTick = now - lastTick > 2 * kTick ? now : lastTick + kTick;
        const RunTickResult tick = RunTick(run, addMs);
        onTick(tick);
        if (tick.Ended) return end;
    }
}

}  // namespace tavrel::cli
