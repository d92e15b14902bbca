// A quit that gives up on workers stuck in reads on a hung share: the
// process ends without them, but it may stay behind (a zombie holding its
// files) until their reads return, so everything that another program
// needs is let go of first.
#pragma once

namespace tavrel {

struct RunState;

// Lets the workers' threads go, stops for good every later write of the
// .tmp and of the run's records (a worker that comes back from its read
// waits until the process has ended), closes the .tmp and the run's job
// file. After it, call ReleaseForQuit and end the process: the run state
// cannot be used again.
void LetGoOfRunForQuit(RunState& run);

}  // namespace tavrel
