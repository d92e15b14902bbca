// A resumed job's sources are checked against what the job already holds: a
// piece of one recorded block, read from the .tmp, must read the same from
// every source. A file of the same name and size with other bytes (another
// build, another version) is refused instead of being mixed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

enum class SampleMatch { Same, Different, Unread };

// Reads the sample's range from an open source into `buffer` (page-aligned,
// at least the sample's size) and compares.
SampleMatch CompareWithSample(FileLayer& files, int fd, char* buffer, const RecordedSample& sample);

// The sentence that refuses a source holding other bytes.
// `source` names it: "Source 2 \"/mnt/b/f.bin\"".
std::string OtherBytesText(const std::string& source, const RecordedSample& sample);

}  // namespace tavrel
