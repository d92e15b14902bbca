#include "CurrentJob.h"

#include "JobFile.h"

namespace tavrel {

std::string JobSectionName(int64_t jobNumber) {
    return "Job_" + std::to_string(jobNumber);
}

std::string ChooseCurrentJob(JobFile& jobFile) {
    for (int64_t n = 1;; ++n) {
        std::string section = JobSectionName(n);
        // A later copy of the section with keys is a job too, that a new
        // one would drop.
        if (!jobFile.SectionExists(section) && jobFile.ShadowedKeys(section) == 0) return section;
    }
}

}  // namespace tavrel
