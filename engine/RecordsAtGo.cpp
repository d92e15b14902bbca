/*
 * Picks what a resumed job's sources are compared with. A recorded block counts only if the .tmp
 * reaches its end. A piece of one such block is sampled from the .tmp, and without a sample the
 * sources are not compared here.
 */
#include "RecordsAtGo.h"

#include <utility>

#include "BlockPlan.h"
#include "FileLayer.h"
#include "JobFile.h"

namespace tavrel {

bool RecordCounts(const std::vector<bool>& recorded, uint32_t blockBytes, int64_t offset,
                  uint32_t length, int64_t tmpSize) {
    // With 4096-byte blocks, the full block at offset 8192 looks up flag 2 and needs a .tmp of at
    // least 12288 bytes; a negative size fails every block.
    return recorded[static_cast<size_t>(offset / blockBytes)] &&
           tmpSize >= offset + static_cast<int64_t>(length);
}

ResumeAtGo CheckResumeAtGo(FileLayer& files, JobFile& jobs, const std::string& section,
                           const std::vector<SourceRow>& rows, const Probe& probe,
                           const JobPaths& paths, uint32_t blockBytes) {
    ResumeAtGo resume;
    const int64_t tmpSize = files.FileSize(paths.Tmp);
    const std::vector<bool> records = RecordedBlocks(jobs, section, probe.JobSize, blockBytes);
    std::vector<std::pair<int64_t, uint32_t>> recorded;
    ForEachPlannedBlock(probe.JobSize, blockBytes, [&](int64_t offset, uint32_t length) {
        if (RecordCounts(records, blockBytes, offset, length, tmpSize))
            recorded.emplace_back(offset, length);
    });
    resume.Sample = SampleRecordedBlock(paths.Tmp, recorded);
    if (resume.Sample)
        resume.AtGo = CheckSourcesAtGo(files, rows, probe.Opened, probe.JobSize, *resume.Sample,
                                       paths.Tmp, SampleDeadline(probe));
    return resume;
}

}  // namespace tavrel
