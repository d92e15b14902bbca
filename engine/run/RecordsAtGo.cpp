/*
 * Counts a resumed job's usable records, samples one such block from the .tmp and has the sources
 * checked against it. One rule, RecordCounts, serves both the count and the walk back, which must
 * agree for the sample's index to find its block.
 */
#include "RecordsAtGo.h"

#include <algorithm>
#include <utility>

#include "BlockPlan.h"
#include "FileLayer.h"
#include "JobFile.h"

namespace tavrel {

// The offset must lie inside the plan, as it indexes the vector unchecked. With blocks of 4096
// bytes, offset 8192 and length 1000 look at entry 2 and need a .tmp of at least 9192 bytes.
bool RecordCounts(const std::vector<bool>& recorded, uint32_t blockBytes, int64_t offset,
                  uint32_t length, int64_t tmpSize) {
    return recorded[static_cast<size_t>(offset / blockBytes)] &&
           tmpSize >= offset + static_cast<int64_t>(length);
}

ResumeAtGo CheckResumeAtGo(FileLayer& files, JobFile& jobs, const std::string& section,
                           const std::vector<SourceRow>& rows, const Probe& probe,
                           const JobPaths& paths, uint32_t blockBytes) {
    ResumeAtGo resume;
    const int64_t tmpSize = files.FileSize(paths.Tmp);
    const std::vector<bool> records = RecordedBlocks(jobs, section, probe.JobSize, blockBytes);
    // The recorded blocks are counted, not listed: the sample asks for a few
    // of them, last first, found by walking back through the plan.
    size_t count = 0;
    ForEachPlannedBlock(probe.JobSize, blockBytes, [&](int64_t offset, uint32_t length) {
        if (RecordCounts(records, blockBytes, offset, length, tmpSize)) ++count;
    });
    int64_t slot = static_cast<int64_t>(records.size());
    size_t before = count;  // recorded blocks before slot
    const auto blockAt = [&](int64_t at) {
        const int64_t offset = at * blockBytes;
        return std::pair<int64_t, uint32_t>(
            offset, static_cast<uint32_t>(std::min<int64_t>(blockBytes, probe.JobSize - offset)));
    };
    // Indexes must not rise from one call to the next, since slot only moves down. With records at
    // slots 0, 2 and 5, index 2 stops at slot 5 and index 1 then at slot 2.
    resume.Sample = SampleRecordedBlock(paths.Tmp, count, [&](size_t index) {
        while (before > index) {
            --slot;
            const auto [offset, length] = blockAt(slot);
            if (RecordCounts(records, blockBytes, offset, length, tmpSize)) --before;
        }
        return blockAt(slot);
    });
    // Without a sample no source is asked, and AtGo keeps its defaults.
    if (resume.Sample)
        resume.AtGo = CheckSourcesAtGo(files, rows, probe.Opened, probe.JobSize, *resume.Sample,
                                       paths.Tmp, SampleDeadline(probe));
    return resume;
}

}  // namespace tavrel
