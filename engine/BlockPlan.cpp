#include "BlockPlan.h"

#include "BlockKey.h"
#include "JobFile.h"

namespace tavrel {

int64_t RecordedBytes(JobFile& jobs, const std::string& section, int64_t size,
                      uint32_t blockBytes) {
    int64_t recorded = 0;
    ForEachPlannedBlock(size, blockBytes, [&](int64_t offset, uint32_t length) {
        if (jobs.ReadInteger(section, BlockKey("ofs_", offset).View(), 0) ==
            static_cast<int32_t>(length))
            recorded += length;
    });
    return recorded;
}

}  // namespace tavrel
