/*
 * Keeps a job section's header in step with the values of the current Go, and judges from it
 * whether the recorded blocks still apply. SectionKept compares size and file name; WriteHeader
 * erases a section that fails this test before it writes any key, so old records never end up
 * under a new size. FinishedEarlier adds the state of the files and the sum of the records to the
 * same size test.
 */
#include "JobHeader.h"

#include "BlockPlan.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "SavedJobs.h"
#include "StartRun.h"

namespace tavrel {

namespace {

// A line break can never be a stored value, so it tells a missing key.
constexpr std::string_view kNoName = "\n";

}  // namespace

SizeHalves Halves(int64_t size) {
    // 5000000000 splits into Low 705032704 and High 1; 3000000000 gives Low -1294967296 and High
    // 0, since the low half's top bit becomes its sign.
    return {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size))),
            static_cast<int32_t>(static_cast<uint64_t>(size) >> 32)};
}

void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    std::string_view value) {
    // A missing key reads as the line break, which differs from any storable value, so it is
    // written too.
    if (jobs.ReadString(section, key, kNoName) != value) jobs.WriteString(section, key, value);
}

void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    int32_t value) {
    WriteIfChanged(jobs, section, key, std::to_string(value));
}

bool HeaderHoldsSize(JobFile& jobs, const std::string& section, int64_t size) {
    const SizeHalves halves = Halves(size);
    // Each expected half is also the default, so a missing key counts as a match and only a
    // differing stored value fails.
    return jobs.ReadInteger(section, "zl", halves.Low) == halves.Low &&
           jobs.ReadInteger(section, "zh", halves.High) == halves.High;
}

std::string SavedSizeText(JobFile& jobs, const std::string& section) {
    // The cast to unsigned stops a negative low half from spreading its sign into the upper 32
    // bits: -1294967296 with high 0 reads as 3000000000.
    const auto low = static_cast<uint32_t>(jobs.ReadInteger(section, "zl", 0));
    const int32_t high = jobs.ReadInteger(section, "zh", 0);
    if (high < 0) return "a size no file can have";
    return std::to_string((static_cast<uint64_t>(high) << 32) | low) + " bytes";
}

bool SectionKept(JobFile& jobs, const std::string& section, int64_t jobSize,
                 const std::string& fileName, const FileNames& names) {
    const std::string storedName = jobs.ReadString(section, "fname", kNoName);
    // A section without a stored name is not held to belong to another file.
    const bool otherName = storedName != kNoName && !names.Same(storedName, fileName);
    return HeaderHoldsSize(jobs, section, jobSize) && !otherName;
}

void WriteHeader(JobFile& jobs, const std::string& section, const StartInput& input,
                 int64_t jobSize, const std::string& fileName, const FileNames& names) {
    // Must come before the writes, which would otherwise be erased with the records.
    if (!SectionKept(jobs, section, jobSize, fileName, names)) jobs.EraseSection(section);
    const SizeHalves halves = Halves(jobSize);
    WriteIfChanged(jobs, section, "zl", halves.Low);
    WriteIfChanged(jobs, section, "zh", halves.High);
    WriteIfChanged(jobs, section, "srcn", static_cast<int32_t>(input.Rows.size()));
    WriteIfChanged(jobs, section, "cs1", input.PauseSetting);
    WriteIfChanged(jobs, section, "cs2", input.BlockSizeSetting);
    WriteIfChanged(jobs, section, "fname", fileName);
    // Only a job that compares its sources holds the key.
    if (input.Compare || jobs.ReadString(section, kCompareKey, kNoName) != kNoName)
        WriteIfChanged(jobs, section, kCompareKey, input.Compare ? "1" : "0");
}

bool FinishedEarlier(FileLayer& files, JobFile& jobs, const std::string& section,
                     const std::string& fileName, const FileNames& names, const JobPaths& paths,
                     int64_t jobSize, uint32_t blockBytes) {
    // The tests stop at the first failure, so the block records are summed only when the files,
    // name and size already fit.
    return files.KindOf(paths.Tmp) == PathKind::Missing && files.FileSize(paths.Final) == jobSize &&
           names.Same(jobs.ReadString(section, "fname", ""), fileName) &&
           HeaderHoldsSize(jobs, section, jobSize) &&
           RecordedBytes(jobs, section, jobSize, blockBytes) == jobSize;
}

}  // namespace tavrel
