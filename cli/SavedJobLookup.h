// Finding saved jobs by section or by file name, and what each one holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileNameCase.h"

namespace tavrel {
class JobFile;
}

namespace tavrel::cli {

struct JobRef {
    int64_t Number = 0;
    std::string Section;   // "Job_<n>", with the digits as the job file spells them
    std::string FileName;  // "fname"
};

// Every "Job_<n>" section that holds a key, in ascending number; also those
// above 127, which the window does not list.
std::vector<JobRef> AllSavedJobs(JobFile& jobs);

// The saved jobs whose "fname" names the same file as `fileName` in the data
// folder: the very same bytes, or on a folder that ignores case, the same
// name in any case.
std::vector<JobRef> JobsNamed(JobFile& jobs, const std::string& fileName,
                              const FileNames& names = {});

struct JobLookup {
    std::vector<JobRef> Found;  // exactly one when the name is good
    std::string Problem;        // why not, a sentence; empty when found
};

// "Job_<digits>" (any case) names a section, digits as given; anything else
// is a file name.
JobLookup FindSavedJob(JobFile& jobs, const std::string& sectionOrName,
                       const FileNames& names = {});

// A job as --list shows it.
struct JobSummary {
    JobRef Job;
    int64_t Size = -1;            // from "zl" and "zh"; -1 when missing or not a size
    bool SizeImpossible = false;  // "zh" and "zl" give a size no file can have
    int32_t BlockKb = 4096;
    int32_t PauseMs = 5000;
    bool Compare = false;
    int64_t RecordedBytes = 0;  // records that match the job's block plan
    std::vector<std::string> Sources;
};

JobSummary SummarizeJob(JobFile& jobs, const JobRef& job);

// "60%" of the recorded bytes, or "?" when the size is unknown.
std::string RecordedPercent(const JobSummary& summary);

// "Job_3 (disk.img)" for messages.
std::string Describe(const JobRef& job);

}  // namespace tavrel::cli
