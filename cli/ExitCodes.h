// What tavrel-copy's exit status says.
#pragma once

namespace tavrel::cli {

enum ExitCode : int {
    kExitCompleted = 0,
    kExitIncomplete = 1,    // cancelled, quit, or the final name is in the way
    kExitRefused = 2,       // refused at start, a bad command line included
    kExitJobFileError = 3,  // the job file or the target could not be written
    kExitChecksum = 4,      // every byte is in, but the file does not match its checksum
};

}  // namespace tavrel::cli
