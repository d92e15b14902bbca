/*
 * Takes a short piece of one recorded block from the .tmp and compares the same range of a source
 * with it. The sample carries its own offset and bytes, so one sample serves any number of
 * sources. The comparison keeps a failed read apart from differing bytes, and the refusal text
 * names the sample's offset.
 */
#include "ResumeCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FileLayer.h"

namespace tavrel {

namespace {

// How many recorded blocks are looked at in the .tmp for one with data.
constexpr size_t kCandidates = 16;

bool ReadTmp(int fd, std::string& bytes, int64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file counts as failure too, so a partly filled piece is never used as a sample.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<RecordedSample> SampleRecordedBlock(
    const std::string& tmpPath, const std::vector<std::pair<int64_t, uint32_t>>& recorded) {
    if (recorded.empty()) return std::nullopt;
    const int fd = ::open(tmpPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<RecordedSample> chosen;
    // Spread over the recorded blocks, from the last one back: the start of
    // many files (a partition table, a header) is the same across versions.
    const size_t step = std::max<size_t>(1, recorded.size() / kCandidates);
    // With 100 records the step is 6, so the indexes run 99, 93 and so on down to 9, sixteen in
    // all.
    size_t index = recorded.size() - 1;
    for (size_t taken = 0; taken < kCandidates; ++taken) {
        const auto& [offset, length] = recorded[index];
        RecordedSample sample{offset, std::string(std::min(length, kSampleBytes), '\0')};
        if (ReadTmp(fd, sample.Bytes, offset)) {
            const bool allZero = std::all_of(sample.Bytes.begin(), sample.Bytes.end(),
                                             [](char c) { return c == 0; });
            // The first all-zero piece is kept as a fallback and later ones don't replace it; a
            // piece with data does, and ends the search.
            if (!chosen || !allZero) chosen = std::move(sample);
            if (!allZero) break;
        }
        // The index is unsigned: subtracting a larger step would wrap round and read past the
        // list.
        if (index < step) break;
        index -= step;
    }
    ::close(fd);
    return chosen;
}

SampleMatch CompareWithSample(FileLayer& files, int fd, char* buffer,
                              const RecordedSample& sample) {
    const auto length = static_cast<uint32_t>(sample.Bytes.size());
    // The buffer must hold the whole sample.
    if (!files.ReadAt(fd, buffer, length, sample.Offset)) return SampleMatch::Unread;
    return std::memcmp(buffer, sample.Bytes.data(), length) == 0 ? SampleMatch::Same
                                                                 : SampleMatch::Different;
}

std::string OtherBytesText(const std::string& source, const RecordedSample& sample) {
    return source + " holds other bytes than the blocks this job has already copied (at offset " +
           std::to_string(sample.Offset) +
           "): it is another file of the same name and size. Remove it from the sources, or "
           "delete the saved job to start afresh.";
}

}  // namespace tavrel
