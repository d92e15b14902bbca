// The command line of tavrel-copy: what to do and with which settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Digest.h"

namespace tavrel::cli {

enum class Action {
    Copy,     // start or resume the job for the SOURCEs
    Resume,   // resume a saved job with its stored sources
    Delete,   // delete a saved job
    List,     // print the saved jobs
    Recheck,  // read a saved job's recorded blocks again and drop the outvoted ones
};

enum class OutputMode {
    Auto,    // a redrawn status block on a terminal, plain lines otherwise
    Events,  // machine-readable lines
    Quiet,   // no progress at all
};

struct Options {
    Action What = Action::Copy;
    std::vector<std::string> Sources;  // for Copy
    std::string Job;                   // for Resume, Delete, Recheck: "Job_<n>" or a file name
    std::optional<int32_t> BlockKb;    // --block-size, when given
    std::optional<int32_t> PauseMs;    // --pause, when given
    std::string DataDir;               // --data, empty for the shared default
    bool Compare = false;              // --compare: sources vouch for each other
    OutputMode Output = OutputMode::Auto;
    std::optional<JobDigest> Digest;  // --sha256 or --sha512, checked
    std::string ChecksumFile;         // --checksum-file, read once the file name is known
    // --take-new-checksum: the sum file the job's checksum came from now
    // gives another; take that one.
    bool TakeNewChecksum = false;
};

struct ParsedCommandLine {
    enum class Kind { Run, Help, Version, Error } What = Kind::Error;
    Options Settings;  // for Run
    std::string Text;  // the help or version text, or the error's one-line message
};

// Parses GNU style: "--opt=value" and "--opt value", "-b64" and "-b 64",
// options anywhere, "--" ends them.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace tavrel::cli
