// What a worker is given: its source path and the two reports for its row.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "FileLayer.h"

namespace tavrel {

struct SourceRow {
    std::string Path;  // copied at Go; the worker never looks at the window
    // Both return at once; the receiver applies the texts of one row in the
    // order reported (the window queues them to its own thread).
    std::function<void(const std::string&)> ReportRead;
    std::function<void(const std::string&)> ReportState;
    // Why the source is not read just now (another size, changed, a saved
    // job's .tmp), once per reason; may be left empty.
    std::function<void(const std::string&)> ReportProblem;
    // The file as Go found it (set by Go when the source opened then).
    std::optional<FileFacts> Probed;
    int Voter = 0;  // in compare mode: which distinct source this row is (set at Go)
};

}  // namespace tavrel
