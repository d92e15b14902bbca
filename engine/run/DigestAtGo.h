// The checksum a run checks, chosen at Go: the one given, else the job's
// own, compared with the sum files beside the sources that open. Go refuses
// a job whose own checksum is damaged, and one whose checksum disagrees
// with a sum file, before anything is written.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Digest.h"
#include "SourceProbe.h"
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

// From the sum files the probe found beside the sources that opened, in
// the rows' order; the folders of the others are looked at when their
// sources open.
DigestPlan PlanDigest(const DigestAtGoInput& input, const std::vector<SourceRow>& rows,
                      const Probe& probe);

// Go's refusal of a job that keeps a damaged checksum.
std::string DamagedDigestText(const std::string& section, const std::string& stored);

}  // namespace tavrel
