/*
 * Tells saved jobs apart by the "fname" of their sections and, where that does not settle it, by
 * whether a section holds "ofs_" keys. StartRun first asks whether another job has the name, then
 * which section to record into, and last whether an existing .tmp belongs to that section.
 */
#include "JobCollisions.h"

#include <algorithm>

#include "CurrentJob.h"
#include "IniText.h"
#include "JobFile.h"
#include "SavedJobs.h"

namespace tavrel {

namespace {

// A line break is never a stored value, so it tells a missing "fname".
constexpr std::string_view kNoName = "\n";

bool HoldsRecords(JobFile& jobs, const std::string& section) {
    const auto keys = jobs.ReadSection(section);
    return std::any_of(keys.begin(), keys.end(),
                       [](const std::string& key) { return key.rfind("ofs_", 0) == 0; });
}

}  // namespace

std::string OtherJobForName(JobFile& jobs, const std::string& current, const std::string& fileName,
                            const FileNames& names) {
    const std::string foldedCurrent = FoldIniName(current);
    for (const std::string& section : jobs.ReadSections()) {
        // Only job sections are jobs; their names are folded here.
        if (section == foldedCurrent || JobSectionNumber(section) < 0) continue;
        // The marker default keeps a section without "fname" from matching by accident.
        const std::string stored = jobs.ReadString(section, "fname", kNoName);
        if (stored != kNoName && names.Same(stored, fileName)) return "Job_" + section.substr(4);
    }
    return {};
}

std::string SectionForRun(JobFile& jobs, const std::string& current, const std::string& fileName,
                          const FileNames& names) {
    const std::string stored = jobs.ReadString(current, "fname", kNoName);
    // A section that names another file is still reused when it has no records, as no copied data
    // is lost with it.
    if (stored == kNoName || names.Same(stored, fileName) || !HoldsRecords(jobs, current))
        return current;
    return ChooseCurrentJob(jobs);
}

bool JobOwnsTmp(JobFile& jobs, const std::string& section, const std::string& fileName,
                const FileNames& names) {
    const std::string stored = jobs.ReadString(section, "fname", kNoName);
    // Without a name, records are the one sign that the section ever had a .tmp.
    if (stored == kNoName) return HoldsRecords(jobs, section);
    return names.Same(stored, fileName);
}

}  // namespace tavrel
