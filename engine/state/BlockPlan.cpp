#include "BlockPlan.h"

#include <algorithm>
#include <charconv>

#include "IniInteger.h"
#include "JobFile.h"

namespace tavrel {

namespace {

// The offset of a record key as Go writes it ("ofs_" and the offset in
// decimal, no sign, no leading zeros), or -1: any other spelling names a
// key that no planned block looks up.
int64_t RecordOffset(std::string_view foldedKey) {
    constexpr std::string_view kPrefix = "ofs_";
    if (foldedKey.substr(0, kPrefix.size()) != kPrefix) return -1;
    const std::string_view digits = foldedKey.substr(kPrefix.size());
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || digits[0] < '0' ||
        digits[0] > '9')
        return -1;
    int64_t offset = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return offset;
}

// Calls found(offset, length) for every record of a planned block that
// holds exactly the block's length.
template <typename Found>
void VisitRecords(JobFile& jobs, const std::string& section, int64_t size, uint32_t blockBytes,
                  Found&& found) {
    if (size <= 0 || blockBytes == 0) return;
    const auto planned = [&](int64_t offset, int64_t length) {
        if (offset < 0 || offset >= size || offset % blockBytes != 0) return;
        if (length == std::min<int64_t>(blockBytes, size - offset)) found(offset, length);
    };
    jobs.VisitRecords(
        section, [&](int64_t offset, int32_t length) { planned(offset, length); },
        [&](std::string_view key, std::string_view value) {
            const int64_t offset = RecordOffset(key);
            const auto length = ParseIniInteger(value);
            if (offset >= 0 && length) planned(offset, *length);
        });
}

}  // namespace

int64_t RecordedBytes(JobFile& jobs, const std::string& section, int64_t size,
                      uint32_t blockBytes) {
    // One pass over the records, not over the plan: a job file may claim a
    // size of exabytes while it holds a handful of records.
    int64_t recorded = 0;
    VisitRecords(jobs, section, size, blockBytes,
                 [&](int64_t, int64_t length) { recorded += length; });
    return recorded;
}

std::vector<bool> RecordedBlocks(JobFile& jobs, const std::string& section, int64_t size,
                                 uint32_t blockBytes) {
    if (size <= 0 || blockBytes == 0) return {};
    std::vector<bool> recorded(static_cast<size_t>((size + blockBytes - 1) / blockBytes));
    VisitRecords(jobs, section, size, blockBytes, [&](int64_t offset, int64_t) {
        recorded[static_cast<size_t>(offset / blockBytes)] = true;
    });
    return recorded;
}

std::vector<std::pair<int64_t, uint32_t>> RecordedRanges(JobFile& jobs, const std::string& section,
                                                         int64_t size, uint32_t blockBytes) {
    std::vector<std::pair<int64_t, uint32_t>> ranges;
    VisitRecords(jobs, section, size, blockBytes, [&](int64_t offset, int64_t length) {
        ranges.emplace_back(offset, static_cast<uint32_t>(length));
    });
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

}  // namespace tavrel
