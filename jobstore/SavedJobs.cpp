/*
 * Lists, loads and deletes the jobs kept as sections of the job file, and clears up the .tmp that
 * a deleted job leaves behind. Nothing is held between calls: every answer is read from the
 * JobFile passed in. A delete runs in a fixed order: the file name is read, the section is erased,
 * and then the remaining sections are searched for another job with that name. Searching before
 * the erase would find the deleted job itself and keep its .tmp.
 */
#include "SavedJobs.h"

#include <unistd.h>

#include <climits>

#include "CurrentJob.h"
#include "FileNameCase.h"
#include "JobFile.h"

namespace tavrel {

int64_t JobSectionNumber(std::string_view section) {
    constexpr std::string_view kPrefix = "job_";
    // A bare "Job_" is turned away here, so at least one digit place follows: "Job_007" gives 7,
    // "Job_" gives -1.
    if (section.size() <= kPrefix.size()) return -1;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        const char c = section[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kPrefix[i])
            return -1;
    }
    std::string_view digits = section.substr(kPrefix.size());
    for (char c : digits)
        if (c < '0' || c > '9') return -1;
    // Leading zeros count for nothing; more digits than an int has are too many.
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // INT32_MAX, 2147483647, has ten digits, so the sum below cannot overflow int64_t. 2147483648
    // still passes this test and is refused by the return.
    if (digits.size() > 10) return -1;
    int64_t number = 0;
    for (char c : digits) number = number * 10 + (c - '0');
    return number > INT32_MAX ? -1 : number;
}

std::string DuplicateSectionNote(JobFile& jobFile, std::string_view section) {
    const size_t shadowed = jobFile.ShadowedKeys(section);
    if (shadowed == 0) return {};
    return "The job file " + jobFile.FileName() + " holds the section [" + std::string(section) +
           "] more than once: only its first copy is read, and the " + std::to_string(shadowed) +
           (shadowed == 1 ? " line" : " lines") +
           " under its other copies are dropped when the job is next written (keep a copy of "
           "the job file to look at them).";
}

std::vector<SavedJob> ListSavedJobs(JobFile& jobFile) {
    std::vector<SavedJob> jobs;
    for (int n = kFirstListedJob; n <= kLastListedJob; ++n) {
        const std::string section = JobSectionName(n);
        if (jobFile.SectionExists(section)) {
            // A section without "fname" still gets its row, with an empty file name, so it can be
            // seen and deleted.
            jobs.push_back(SavedJob{n, jobFile.ReadString(section, "fname", "")});
        }
    }
    return jobs;
}

LoadedJob LoadSavedJob(JobFile& jobFile, std::string_view section) {
    LoadedJob job;
    int32_t count = jobFile.ReadInteger(section, "srcn", 0);
    // Both limits must come before the reserve below, where a negative count would turn into a
    // huge size_t. An "srcn" of -3 loads no sources, and 1000000 loads 4096.
    if (count < 0) count = 0;
    if (count > kMaxLoadedSources) count = kMaxLoadedSources;
    job.PauseMs = jobFile.ReadInteger(section, "cs1", 5000);
    job.BlockKb = jobFile.ReadInteger(section, "cs2", 4096);
    job.Compare = jobFile.ReadInteger(section, kCompareKey, 0) != 0;
    job.Sources.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // A missing key adds an empty source instead of being skipped, so Sources[i] stays the
        // value of "src_i".
        job.Sources.push_back(jobFile.ReadString(section, "src_" + std::to_string(i), ""));
    }
    return job;
}

namespace {

bool IsPlainFileName(const std::string& name) {
    // The explicit length 2 puts the NUL byte into the searched set. A name holding one would be
    // cut short at the unlink, which could then hit a different file.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool DeleteSavedJob(JobFile& jobFile, int jobNumber, const std::string& dataDir,
                    const std::string& busyFileName) {
    return DeleteSavedJobSection(jobFile, JobSectionName(jobNumber), dataDir, busyFileName);
}

bool DeleteSavedJobSection(JobFile& jobFile, const std::string& section, const std::string& dataDir,
                           const std::string& busyFileName) {
    const std::string fileName = jobFile.ReadString(section, "fname", "");
    // When this throws, the .tmp is left alone along with the job that still refers to it.
    jobFile.EraseSection(section);
    return RemoveUnusedTemp(jobFile, fileName, dataDir, busyFileName);
}

bool RemoveUnusedTemp(JobFile& jobFile, const std::string& fileName, const std::string& dataDir,
                      const std::string& busyFileName) {
    if (!IsPlainFileName(fileName)) return false;
    // On a folder that ignores case, "disk.img" and "DISK.IMG" are one file.
    const FileNames names = FileNames::In(dataDir);
    if (names.Same(fileName, busyFileName)) return false;
    const std::string tempName = fileName + ".tmp";
    // With a job file called "x.tmp", a job named "x" would otherwise delete the job file itself.
    if (names.Same(tempName, BaseName(jobFile.FileName()))) return false;
    // Two jobs of one file name share one temporary file.
    for (const std::string& other : jobFile.ReadSections()) {
        if (JobSectionNumber(other) < 0) continue;
        constexpr std::string_view kNoName = "\n";  // never a stored value
        const std::string stored = jobFile.ReadString(other, "fname", kNoName);
        if (stored != kNoName && names.Same(stored, fileName)) return false;
    }

    std::string tempPath = dataDir;
    if (!tempPath.empty() && tempPath.back() != '/') tempPath.push_back('/');
    tempPath.append(tempName);
    // Any failure gives false, including the ordinary case that no .tmp exists.
    return unlink(tempPath.c_str()) == 0;
}

}  // namespace tavrel
