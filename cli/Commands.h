// The four things tavrel-copy does: copy (start or resume the job for the
// SOURCEs), resume a saved job, delete one, list them.
#pragma once

#include "Options.h"

namespace tavrel::cli {

// Carries out a parsed command line; returns the exit status.
int RunCommand(const Options& options);

}  // namespace tavrel::cli
