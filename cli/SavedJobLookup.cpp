/*
 * Turns a section or file name into saved jobs and reads back what each one holds. Sections that
 * JobSectionNumber accepts become JobRefs; a file name is matched by filtering that whole list,
 * while a name of the form Job_ plus digits is checked directly against the job file. A lookup
 * reports through Found and Problem together, and the Section of a JobRef is the key by which
 * SummarizeJob reads the remaining values. Nothing is kept here between calls: each one asks the
 * JobFile again.
 */
#include "SavedJobLookup.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "BlockPlan.h"
#include "Console.h"
#include "CurrentJob.h"
#include "JobFile.h"
#include "SavedJobs.h"

namespace tavrel::cli {

namespace {

bool StartsWithJob(std::string_view text) {
    if (text.size() < 4) return false;
    const std::string_view prefix = text.substr(0, 4);
    return (prefix[0] == 'j' || prefix[0] == 'J') && (prefix[1] == 'o' || prefix[1] == 'O') &&
           (prefix[2] == 'b' || prefix[2] == 'B') && prefix[3] == '_';
}

// Empty text is refused explicitly, since all_of accepts an empty range; a bare "Job_" is
// therefore looked up as a file name.
bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<JobRef> AllSavedJobs(JobFile& jobs) {
    std::vector<JobRef> found;
    for (const std::string& section : jobs.ReadSections()) {
        const int64_t number = JobSectionNumber(section);
        if (number < 0) continue;
        const std::string_view digits = std::string_view(section).substr(4);
        // A hand-made "Job_01" is its own section: keep its digits.
        const std::string name = "Job_" + std::string(digits);
        found.push_back(JobRef{number, name, jobs.ReadString(name, "fname", "")});
    }
    // Sections with the same number, such as Job_01 and Job_1, keep the order in which
    // ReadSections gave them.
    std::stable_sort(found.begin(), found.end(),
                     [](const JobRef& a, const JobRef& b) { return a.Number < b.Number; });
    return found;
}

std::vector<JobRef> JobsNamed(JobFile& jobs, const std::string& fileName, const FileNames& names) {
    std::vector<JobRef> named;
    for (JobRef& job : AllSavedJobs(jobs))
        if (names.Same(job.FileName, fileName)) named.push_back(std::move(job));
    return named;
}

JobLookup FindSavedJob(JobFile& jobs, const std::string& sectionOrName, const FileNames& names) {
    JobLookup lookup;
    const std::string shown = Printable(sectionOrName);
    // StartsWithJob must be tested first: it guarantees four characters, without which substr(4)
    // could throw. "job_3" goes on as a section, "job_3.img" as a file name.
    if (StartsWithJob(sectionOrName) && AllDigits(std::string_view(sectionOrName).substr(4))) {
        const std::string_view digits = std::string_view(sectionOrName).substr(4);
        const int64_t number = JobSectionNumber(sectionOrName);
        if (number < 0) {
            lookup.Problem = "\"" + shown +
                             "\" is not a job's section: sections are named Job_ and the job "
                             "number, such as Job_3";
            return lookup;
        }
        // The digits as given: "Job_01" and "Job_1" are two sections.
        const std::string section = "Job_" + std::string(digits);
        if (!jobs.SectionExists(section)) {
            lookup.Problem = "There is no saved job " + section + " in " + jobs.FileName();
            return lookup;
        }
        // The prefix was rewritten as "Job_", so "JOB_7" yields the section Job_7 here.
        lookup.Found.push_back(JobRef{number, section, jobs.ReadString(section, "fname", "")});
        return lookup;
    }
    lookup.Found = JobsNamed(jobs, sectionOrName, names);
    if (lookup.Found.empty()) {
        lookup.Problem = "No saved job has the file name \"" + shown + "\" in " + jobs.FileName() +
                         " (tavrel-copy --list shows them)";
    } else if (lookup.Found.size() > 1) {
        std::string sections;
        // Found keeps all the matches even though Problem is set, so a caller has to look at
        // Problem before it takes the first entry.
        for (const JobRef& job : lookup.Found)
            sections += (sections.empty() ? "" : ", ") + job.Section;
        lookup.Problem = "Several saved jobs have the file name \"" + shown + "\": " + sections +
                         "; name one by its section";
    }
    return lookup;
}

JobSummary SummarizeJob(JobFile& jobs, const JobRef& job) {
    JobSummary summary;
    summary.Job = job;
    const LoadedJob loaded = LoadSavedJob(jobs, job.Section);
    summary.Sources = loaded.Sources;
    summary.BlockKb = loaded.BlockKb;
    summary.PauseMs = loaded.PauseMs;
    summary.Compare = loaded.Compare;

    // The size as Go stores it: two signed 32-bit halves.
    constexpr std::string_view kMissing = "\n";
    // The newline is a default that tells an absent "zl" from a stored one; when absent, Size
    // stays -1 and RecordedBytes 0.
    if (jobs.ReadString(job.Section, "zl", kMissing) == kMissing) return summary;
    // The low half goes through uint32_t so that a negative stored value is not sign-extended over
    // the high half: "zl" -1 with "zh" 0 gives 4294967295, and "zl" 0 with "zh" 1 gives
    // 4294967296.
    const auto low = static_cast<uint32_t>(jobs.ReadInteger(job.Section, "zl", 0));
    const int32_t high = jobs.ReadInteger(job.Section, "zh", 0);
    // Above 2^63 - 1 bytes: no file on Linux can be that large.
    if (high < 0) {
        summary.SizeImpossible = true;
        return summary;
    }
    summary.Size = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);

    // A record counts, as at Go, only when it covers exactly one block of the
    // plan for the job's block size.
    if (summary.BlockKb < 1 || summary.BlockKb > INT32_MAX / 1024 || summary.Size <= 0)
        return summary;
    // The guard above caps BlockKb at 2097151, so the block size in bytes is at most 2147482624
    // and the multiplication cannot overflow.
    summary.RecordedBytes = RecordedBytes(jobs, job.Section, summary.Size,
                                          static_cast<uint32_t>(summary.BlockKb) * 1024);
    return summary;
}

std::string RecordedPercent(const JobSummary& summary) {
    // Covers the unknown size, -1, and also keeps zero from becoming the divisor.
    if (summary.Size <= 0) return "?";
    // Sizes reach 2^63: the product needs more than 64 bits.
    __extension__ using Wide = __int128;
    // The division drops the fraction: 6144 of 10240 gives 60%, and 999 of 1000 gives 99%, so 100%
    // appears only once the recorded bytes reach the size.
    return std::to_string(static_cast<int64_t>(static_cast<Wide>(summary.RecordedBytes) * 100 /
                                               summary.Size)) +
           "%";
}

std::string Describe(const JobRef& job) {
    return job.Section + " (" + Printable(job.FileName) + ")";
}

}  // namespace tavrel::cli
