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

}  // namespace

int64_t RecordedBytes(JobFile& jobs, const std::string& section, int64_t size,
                      uint32_t blockBytes) {
    if (size <= 0 || blockBytes == 0) return 0;
    // One pass over the records, not over the plan: a job file may claim a
    // size of exabytes while it holds a handful of records.
    int64_t recorded = 0;
    jobs.VisitSection(section, [&](std::string_view key, std::string_view value) {
        const int64_t offset = RecordOffset(key);
        if (offset < 0 || offset >= size || offset % blockBytes != 0) return;
        const int64_t length = std::min<int64_t>(blockBytes, size - offset);
        if (ParseIniInteger(value) == static_cast<int32_t>(length)) recorded += length;
    });
    return recorded;
}

}  // namespace tavrel
