// Says how a command ended, as its output mode wants it, and gives the exit
// status.
#pragma once

#include "Options.h"
#include "Outcomes.h"

namespace tavrel::cli {

// Event lines on stdout (--events); why it did not complete on stderr (in
// every mode); "Completed: ..." and other good news on stdout unless quiet.
int Report(const Verdict& verdict, OutputMode mode);

}  // namespace tavrel::cli
