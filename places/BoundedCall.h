// A question to the desktop that may hang (a D-Bus call to its VFS daemon,
// which waits on a share that does not answer): the caller waits for the
// answer only so long. The question goes on, on a thread of its own, and its
// late answer is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavrel {

struct BoundedAnswer {
    bool InTime = false;  // false: the wait ran out, Value is empty
    std::string Value;
};

// Runs `ask` on a new thread and waits at most `wait` for it. `ask` must own
// everything it uses: its thread may outlive this call and its caller.
// `finished`, when given, is called on that thread once `ask` has returned
// (tests use it to see the thread end).
BoundedAnswer AskWithin(std::function<std::string()> ask, std::chrono::milliseconds wait,
                        std::function<void()> finished = {});

}  // namespace tavrel
