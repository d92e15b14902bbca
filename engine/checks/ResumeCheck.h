// A resumed job's sources are checked against what the job already holds: a
// piece of one recorded block, read from the .tmp, must read the same from
// every source. A file of the same name and size with other bytes (another
// build, another version) is refused instead of being mixed in; a .tmp that
// the sources agree against is named instead, and when nobody can tell who
// is right, that is what Go says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BlockVote.h"
#include "SourceRow.h"

namespace tavrel {

class FileLayer;

// A piece of a recorded block as the .tmp holds it.
struct RecordedSample {
    int64_t Offset = 0;
    std::string Bytes;
};

// At most this much of the chosen block is compared: enough to tell another
// file, little enough for a slow share at Go.
inline constexpr uint32_t kSampleBytes = 64 * 1024;

// Picks one of the recorded blocks (offset, length) whose piece in the .tmp
// holds data (not only zeros, which many files share), trying a few spread
// over the file; nothing when the .tmp cannot be read there.
std::optional<RecordedSample> SampleRecordedBlock(
    const std::string& tmpPath, const std::vector<std::pair<int64_t, uint32_t>>& recorded);
// The same over `count` recorded blocks that need not be held: at(index) gives
// the index-th (offset, length) in ascending order of offset, asked for a few
// times in descending order of index.
std::optional<RecordedSample> SampleRecordedBlock(
    const std::string& tmpPath, size_t count,
    const std::function<std::pair<int64_t, uint32_t>(size_t)>& at);

enum class SampleMatch { Same, Different, Unread };

// Reads the sample's range from an open source into `buffer` (page-aligned,
// at least the sample's size) and compares.
SampleMatch CompareWithSample(FileLayer& files, int fd, char* buffer, const RecordedSample& sample);

// One source's reading of the sample: its row (1-based), which distinct
// file it is (see SameFile.h), and the digest of what it read (nothing when
// it did not open with the job's size or could not be read).
struct SampleReading {
    int Row = 0;
    std::string Path;
    int File = 0;
    std::optional<BlockSum> Sum;
};

// Who the sources and the .tmp say is wrong. The .tmp's bytes came from
// the sources, so it does not vote: a strict majority of two files or more
// decides. Each file counts once, by its first reading.
struct SampleJudgement {
    enum class Kind {
        Agree,          // every file read holds the .tmp's bytes (or none was read)
        SourcesDiffer,  // a majority and the .tmp agree: the others are other files
        TmpDiffers,     // a majority agrees against the .tmp: its blocks are wrong
        Unsure,         // some file differs and no majority can tell who is right
    } What = Kind::Agree;
    std::vector<size_t> Backing;    // readings holding the .tmp's bytes, one per file
    std::vector<size_t> Differing;  // readings holding other bytes, one per file
    std::vector<size_t> Majority;   // for TmpDiffers: the readings that agree
};

SampleJudgement JudgeSample(const std::vector<SampleReading>& readings, const BlockSum& tmpSum);

// What Go found comparing the sources that open with the sample.
struct SourcesAtGo {
    std::string Problem;     // Go refuses with this; empty: the run may start
    bool TmpDiffers = false;  // the sources agree against the .tmp: a recheck is the way out
    std::multiset<std::string> Compared;  // paths that read the same bytes as the .tmp
    // The distinct files that hold the .tmp's bytes, as named in sentences
    // ("source 1 \"/a/f\""), for a source that opens later and differs.
    std::vector<std::string> Backers;
};

// Reads the sample from every row that opened at Go's probe (`opened`) with
// the job's size, in parallel, and judges. Rows that did not open, or have
// not answered by `deadline`, are checked by their workers when they open.
SourcesAtGo CheckSourcesAtGo(FileLayer& files, const std::vector<SourceRow>& rows,
                             const std::vector<bool>& opened, int64_t jobSize,
                             const RecordedSample& sample, const std::string& tmpPath,
                             std::chrono::steady_clock::time_point deadline);

// The end-of-run note for a source that opened during the run with other
// bytes than the sample, given the files that backed the .tmp at Go. The
// source is not used either way: only the words differ.
std::string LateSourceText(const std::string& path, const RecordedSample& sample,
                           const std::vector<std::string>& backers);

}  // namespace tavrel
