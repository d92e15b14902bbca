#include "CurrentJob.h"

#include "JobFile.h"

namespace tavrel {

std::string JobSectionName(int64_t jobNumber) {
    return "Job_" + std::to_string(jobNumber);
}

std::string ChooseCurrentJob(JobFile& jobFile) {
    for (int64_t n = 1;; ++n) {
        std::string section = JobSectionName(n);
        if (!jobFile.SectionExists(section)) return section;
    }
}

}  // namespace tavrel
