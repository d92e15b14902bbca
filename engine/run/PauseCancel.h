// Pause, resume and cancel of a run, and stopping it for a close.
#pragma once

#include <chrono>

namespace tavrel {

struct RunState;

// Takes QueueLock and keeps it until ResumeRun, on the same thread.
void PauseRun(RunState& run);
void ResumeRun(RunState& run);
// Sets StopRequested; returns at once.
void CancelRun(RunState& run);

// For closing the program: cancels, cuts every rest short and waits up to
// `timeout` for the workers to end. A worker whose open or read has been in
// flight longer than the run's deadline is given up meanwhile (left behind;
// it touches nothing once the run has ended). True when none is left (then
// EndRun may run). A paused run must be resumed first.
bool StopRunForClose(RunState& run, std::chrono::milliseconds timeout);

// When StopRunForClose gave up on a worker stuck in a hung read and the user
// quits anyway: lets the program end without joining it. Every finished
// block is already recorded, so this is as safe as a kill. Do not call EndRun
// or release the job file afterwards; end the process.
void AbandonWorkers(RunState& run);

}  // namespace tavrel
