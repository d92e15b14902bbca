// tavrel-copy's exit status reaches its caller even when a thread of the
// process is stuck in a read on a hung share. Such a process cannot finish
// exiting: it stays a zombie, holding its descriptors, until the read comes
// back (minutes, or for as long as the share hangs), and a shell or script
// that waits for it waits as long.
//
// So the process that the caller starts only relays: it forks the program
// proper, forwards to it the signals sent to the relay by another process
// (a terminal's Ctrl-C reaches both already), and exits with the code that
// the program reports as it ends, without waiting for a stuck program to
// finish exiting. Killed with SIGKILL, the relay takes the program with it;
// a program that dies of a signal makes the relay die of the same one, also
// when the program only reported that signal and is stuck on its way out.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace tavrel::cli {

// Forks the program proper; returns in it, and never returns in the relay.
// Call once, before any thread starts. When the fork fails the program runs
// unrelayed, as one process.
void StartExitRelay();

// The process the caller started: the relay's id, or this process's own
// when it runs unrelayed. A holder of the data folder names this one, so
// that `kill` on the named process reaches the program.
pid_t CallerProcessId();

// Hands `code` to the relay, after the program's standard output and error
// have been flushed and let go of (a program that lingers keeps no pipe of
// its caller open). Call just before the program ends; safe on a thread
// that quits while others are stuck, and more than once (the first wins).
void ReportExitCode(int code);

// As ReportExitCode, for a program that is about to die of `signal`: the
// relay dies of the same signal.
void ReportSignalEnd(int signal);

// The signals that the relay passes on and the program acts on: those whose
// default action ends the process, except SIGKILL and the faults that the
// program's own code raises (SIGSEGV and the like, SIGABRT). One that is
// ignored now stays ignored (nohup, and SIGPIPE, which tavrel-copy ignores).
sigset_t EndingSignals();

}  // namespace tavrel::cli
