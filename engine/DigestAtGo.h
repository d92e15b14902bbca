// The checksum a run checks, chosen at Go: the one given, else the job's
// own, compared with the sum files beside the sources that open. Go refuses
// a job whose own checksum is damaged, and one whose checksum disagrees
// with a sum file, before anything is written.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Digest.h"
#include "SourceRow.h"
#include "SumFiles.h"

namespace tavrel {

class JobFile;

struct DigestAtGoInput {
    JobFile* Jobs = nullptr;
    std::string Section;
    bool Kept = false;  // Go keeps the section's records (and so its checksum)
    std::optional<JobDigest> Given;
    bool TakeChangedSumFile = false;
    std::string FileName;
};

struct DigestPlan {
    DigestChoice Choice;  // a Conflict refuses Go, with Choice.Trouble saying why
    std::set<std::string> PendingFolders;  // sum files not yet seen there
    std::vector<std::string> Notes;
};

DigestPlan PlanDigest(const DigestAtGoInput& input, const std::vector<SourceRow>& rows,
                      const std::vector<bool>& opened);

// Go's refusal of a job that keeps a damaged checksum.
std::string DamagedDigestText(const std::string& section, const std::string& stored);

}  // namespace tavrel
