// The saved jobs: every "Job_<n>" section with keys is an unfinished job
// that can be listed, loaded back into the window or deleted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class JobFile;

// The one rule for which sections are jobs: "Job_" (any case) and a job
// number in decimal digits that fits the window's int. A hand-made
// "Job_01" is a job of its own; "Job_1x" or "Job_-1" is no job anywhere:
// not listed, not resumed, and it keeps no file name from a run. Returns
// the number, or -1 for a section that is not a job.
int64_t JobSectionNumber(std::string_view section);

// A sentence for the user when the job file holds `section` more than once:
// reads see only its first copy, and the keys under the other copies (block
// records among them) are dropped when the section is next rewritten. Empty
// text when it is held once.
std::string DuplicateSectionNote(JobFile& jobFile, std::string_view section);

// Only these job numbers are ever listed.
inline constexpr int kFirstListedJob = 0;
inline constexpr int kLastListedJob = 127;

struct SavedJob {
    int Number = 0;        // the row's data word
    std::string FileName;  // "fname", empty when missing
};

// Jobs 0..127 whose section holds at least one key, in ascending number.
std::vector<SavedJob> ListSavedJobs(JobFile& jobFile);

// A job never loads more rows than this, whatever its "srcn" says: every row
// becomes a worker thread, and a damaged count must not exhaust memory.
inline constexpr int32_t kMaxLoadedSources = 4096;

// "1" in a job's section when its sources vouch for each other; a section
// without it (or with "0") copies each block from one source.
inline constexpr std::string_view kCompareKey = "compare";

struct LoadedJob {
    std::vector<std::string> Sources;  // "src_0" .. "src_<srcn-1>"
    int32_t PauseMs = 5000;            // "cs1"
    int32_t BlockKb = 4096;            // "cs2" (4096 when missing, not 1024)
    bool Compare = false;              // kCompareKey
};

// Reads a job back from its section; missing keys give the defaults.
LoadedJob LoadSavedJob(JobFile& jobFile, std::string_view section);

// Erases the job's section (raises EIniFileException when it cannot), then
// removes its .tmp as RemoveUnusedTemp does. Returns whether a .tmp was
// removed.
bool DeleteSavedJob(JobFile& jobFile, int jobNumber, const std::string& dataDir,
                    const std::string& busyFileName);
// The same for a section by name, such as a hand-made "Job_01".
bool DeleteSavedJobSection(JobFile& jobFile, const std::string& section, const std::string& dataDir,
                           const std::string& busyFileName);

// Removes "<fileName>.tmp" from dataDir, but only when fileName is a plain
// file name, no listed or unlisted saved job has it as "fname", and it is
// not busyFileName (the file name of a run that is using it; empty when
// none is). The file under the bare name is never touched. Returns whether
// a .tmp was removed.
bool RemoveUnusedTemp(JobFile& jobFile, const std::string& fileName, const std::string& dataDir,
                      const std::string& busyFileName);

}  // namespace tavrel
