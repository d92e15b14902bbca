// The blocks of a job: the file cut into blocks of the block size, the last
// one shorter. Go plans them, and a job's records are measured against them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {

class JobFile;

// Calls visit(offset, length) for every block of a file of `size` bytes, in
// ascending order of offset.
template <typename Visit>
void ForEachPlannedBlock(int64_t size, uint32_t blockBytes, Visit&& visit) {
    int64_t position = 0;
    while (position < size) {
        const int64_t offset = position;
        uint32_t length = blockBytes;
        position += length;
        if (position > size) {
            length = static_cast<uint32_t>(size - offset);
            position = size;
        }
        visit(offset, length);
    }
}

// Bytes of the blocks that the section records with exactly their planned
// length. Costs one pass over the section's keys, whatever the size.
int64_t RecordedBytes(JobFile& jobs, const std::string& section, int64_t size, uint32_t blockBytes);

// For every planned block, by its number (offset / blockBytes): whether the
// section records it with exactly its planned length. One pass over the
// section's keys, where a lookup per block would ask the store once per block.
std::vector<bool> RecordedBlocks(JobFile& jobs, const std::string& section, int64_t size,
                                 uint32_t blockBytes);

// The same blocks as (offset, length), in ascending order of offset. Costs
// what the records cost, whatever size the section claims.
std::vector<std::pair<int64_t, uint32_t>> RecordedRanges(JobFile& jobs, const std::string& section,
                                                         int64_t size, uint32_t blockBytes);

}  // namespace tavrel
