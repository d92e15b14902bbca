#include "FolderJob.h"

#include <cstdio>

#include "IniText.h"
#include "JobFile.h"
#include "SavedJobs.h"

namespace tavrel {

namespace {

constexpr std::string_view kCurrentKey = "fcur";
// The job file drops blanks around a value, so a path with a blank at an end
// is kept between two "|" in a key of its own. At most one of the two keys
// holds a path: the current file only ever changes to or from none.
constexpr std::string_view kCurrentFencedKey = "fcurq";
constexpr std::string_view kFilesKey = "files";
constexpr std::string_view kFilesDoneKey = "filesdone";
// A line break is never a stored value, so it tells a missing key.
constexpr std::string_view kMissing = "\n";

void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    std::string_view value) {
    if (jobs.ReadString(section, key, kMissing) != value) jobs.WriteString(section, key, value);
}

uint64_t Fnv1a(std::string_view text, uint64_t basis) {
    uint64_t hash = basis;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Key names are compared without case and may not hold every byte a path
// can, so a done file's key carries a 128-bit hash of its path in hex:
// "fd_<32 hex digits>". Its value is the file's size.
std::string DoneKey(std::string_view relPath) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(relPath, 0xcbf29ce484222325ULL)),
                  static_cast<unsigned long long>(Fnv1a(relPath, 0x84222325cbf29ce4ULL)));
    return "fd_" + std::string(hex);
}

}  // namespace

bool IsFolderJob(JobFile& jobs, std::string_view section) {
    return jobs.ReadString(section, kFolderKey, "") == "1";
}

std::string FolderFileSection(std::string_view section) {
    // The job's digits as its section spells them: "Job_01" and "Job_1" are
    // two jobs, so their files' blocks go to two sections. A section that is
    // no job (no folder run uses one) gets a name no job's digits can give.
    if (JobSectionNumber(section) >= 0) return "FolderFile_" + std::string(section.substr(4));
    return "FolderFile_Of_" + std::string(section);
}

void WriteFolderHeader(JobFile& jobs, const std::string& section, const FolderHeader& header) {
    WriteIfChanged(jobs, section, kFolderKey, "1");
    WriteIfChanged(jobs, section, "fname", header.Name);
    WriteIfChanged(jobs, section, "srcn", std::to_string(header.Rows.size()));
    WriteIfChanged(jobs, section, "cs1", std::to_string(header.PauseMs));
    WriteIfChanged(jobs, section, "cs2", std::to_string(header.BlockKb));
    if (header.Compare || jobs.ReadString(section, kCompareKey, kMissing) != kMissing)
        WriteIfChanged(jobs, section, kCompareKey, header.Compare ? "1" : "0");
    for (size_t i = 0; i < header.Rows.size(); ++i)
        WriteIfChanged(jobs, section, "src_" + std::to_string(i), header.Rows[i]);
}

std::string CurrentFolderFile(JobFile& jobs, const std::string& section) {
    const std::string fenced = jobs.ReadString(section, kCurrentFencedKey, "");
    if (fenced.size() >= 2 && fenced.front() == '|' && fenced.back() == '|')
        return fenced.substr(1, fenced.size() - 2);
    return jobs.ReadString(section, kCurrentKey, "");
}

void SetCurrentFolderFile(JobFile& jobs, const std::string& section, const std::string& relPath) {
    const bool blankAtAnEnd =
        !relPath.empty() && (IsIniBlank(relPath.front()) || IsIniBlank(relPath.back()));
    if (!blankAtAnEnd) {
        // Only a job that ever had such a path holds the fenced key.
        if (jobs.ReadString(section, kCurrentFencedKey, kMissing) != kMissing)
            WriteIfChanged(jobs, section, kCurrentFencedKey, "");
        WriteIfChanged(jobs, section, kCurrentKey, relPath);
        return;
    }
    WriteIfChanged(jobs, section, kCurrentKey, "");
    WriteIfChanged(jobs, section, kCurrentFencedKey, "|" + relPath + "|");
}

void MarkFolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath,
                        int64_t size) {
    WriteIfChanged(jobs, section, DoneKey(relPath), std::to_string(size));
}

bool FolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath,
                    int64_t size) {
    return jobs.ReadString(section, DoneKey(relPath), kMissing) == std::to_string(size);
}

bool FolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath) {
    return jobs.ReadString(section, DoneKey(relPath), kMissing) != kMissing;
}

void WriteFolderCounts(JobFile& jobs, const std::string& section, int64_t files, int64_t done) {
    WriteIfChanged(jobs, section, kFilesKey, std::to_string(files));
    WriteIfChanged(jobs, section, kFilesDoneKey, std::to_string(done));
}

FolderCounts ReadFolderCounts(JobFile& jobs, const std::string& section) {
    // The done files are counted from their records: "filesdone" is written
    // only when a run ends, and a killed run writes nothing more.
    int32_t done = 0;
    jobs.VisitSection(section, [&done](std::string_view key, std::string_view) {
        if (key.substr(0, 3) == "fd_") ++done;
    });
    return {jobs.ReadInteger(section, kFilesKey, 0), done};
}

void EraseFolderJob(JobFile& jobs, const std::string& section) {
    jobs.EraseSection(FolderFileSection(section));
    jobs.EraseSection(section);
}

}  // namespace tavrel
