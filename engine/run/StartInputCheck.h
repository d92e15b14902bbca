// Go's first step: whether the settings and the rows can start a run at all.
#pragma once

#include <string>

namespace tavrel {

struct StartInput;

// Why the settings or the rows cannot start a run (a block size out of
// range, a negative pause, a path the job file cannot keep, a first row's
// name that cannot name the file), or empty text. A folder run's file
// (TargetFolder set) needs only a name and a path the job file can hold.
std::string InputProblem(const StartInput& input);

}  // namespace tavrel
