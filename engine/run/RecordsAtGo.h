// Go's look at a resumed job's records: which of them still count, and
// whether the sources still hold the bytes that the .tmp holds for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ResumeCheck.h"
#include "SourceProbe.h"
#include "SourceRow.h"

namespace tavrel {

class FileLayer;
class JobFile;

// A record counts only when it covers exactly the planned range and the
// .tmp still reaches the block's end.
bool RecordCounts(const std::vector<bool>& recorded, uint32_t blockBytes, int64_t offset,
                  uint32_t length, int64_t tmpSize);

struct ResumeAtGo {
    std::optional<RecordedSample> Sample;  // a piece of a recorded block, when one reads
    SourcesAtGo AtGo;                      // what the sources that opened said of it
};

// Samples one recorded block of the .tmp and has the sources that opened at
// the probe read it: AtGo.Problem is Go's refusal when they disagree.
ResumeAtGo CheckResumeAtGo(FileLayer& files, JobFile& jobs, const std::string& section,
                           const std::vector<SourceRow>& rows, const Probe& probe,
                           const JobPaths& paths, uint32_t blockBytes);

}  // namespace tavrel
