// Reads a saved job's recorded blocks again from each of its files (the
// sources and the .tmp), every file on a thread of its own. A share that
// hangs holds nothing up: a file whose open or read has not come back by the
// run's read deadline is given up, and a stop ends the wait at once. A
// thread left in a hung call ends whenever that call returns; nothing it
// reads after that is looked at.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BlockVote.h"
#include "FileLayer.h"
#include "InFlightReads.h"

namespace tavrel {

struct RecheckBlock {
    int64_t Offset = 0;
    uint32_t Length = 0;
};

using RecheckSums = std::vector<std::optional<BlockSum>>;

struct FileToRecheck {
    std::string Path;
    int64_t Size = -1;  // the size it must have; -1: any
    // Files it must not be (a source that turns out to be the .tmp).
    std::vector<std::string> NotFiles;
};

// What one file gave: a digest per block (none for a block it could not
// give), the file it opened first, and whether it stopped answering.
struct FileReading {
    RecheckSums Sums;
    std::optional<FileFacts> Opened;
    bool GivenUp = false;
};

struct RecheckReadsInput {
    // Used by a thread left in a hung call until that call returns: a
    // test's layer must outlive it (WaitForLookupThreads).
    FileLayer* Files = nullptr;
    std::vector<FileToRecheck> ToRead;
    std::vector<RecheckBlock> Blocks;
    uint32_t BlockBytes = 0;
    ReadPatience Patience;
    const std::atomic<bool>* Stop = nullptr;  // set from another thread to stop
};

// Every file's reading, in the order given; nothing when stopped.
std::optional<std::vector<FileReading>> RecheckReads(const RecheckReadsInput& input);

}  // namespace tavrel
