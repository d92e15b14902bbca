// Which section the next run of this program writes to.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

class JobFile;

// "Job_" followed by the job number in decimal.
std::string JobSectionName(int64_t jobNumber);

// The first "Job_<n>" from n = 1 upward that does not exist (a bare header
// with no keys counts as free, unless a later copy of it holds keys). Writes
// nothing.
std::string ChooseCurrentJob(JobFile& jobFile);

}  // namespace tavrel
