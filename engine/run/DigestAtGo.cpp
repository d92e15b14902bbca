#include "DigestAtGo.h"

#include "PathParts.h"
#include "RunChecks.h"

namespace tavrel {

std::string DamagedDigestText(const std::string& section, const std::string& stored) {
    // A value cut to a line, so that a long one stays readable.
    std::string shown = stored.size() > 80 ? stored.substr(0, 80) + "..." : stored;
    return "The saved job " + section + " keeps a damaged checksum (digest=\"" + shown +
           "\"), so Tavrel cannot check the file against it. Set the checksum again, or delete "
           "the job.";
}

DigestPlan PlanDigest(const DigestAtGoInput& input, const std::vector<SourceRow>& rows,
                      const Probe& probe) {
    DigestPlan plan;
    std::optional<JobDigest> known = input.Given;
    if (!known && input.Kept) {
        // Never dropped without a word: the job would end unverified.
        if (const auto damaged = DamagedJobDigest(*input.Jobs, input.Section)) {
            plan.Choice.Conflict = DamagedDigestText(input.Section, *damaged);
            plan.Choice.Trouble = DigestTrouble::Damaged;
            return plan;
        }
        known = ReadJobDigest(*input.Jobs, input.Section);
    }
    std::set<std::string> searched;
    std::vector<JobDigest> found;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string folder = FolderPart(rows[i].Path);
        if (!probe.Opened[i] || !searched.insert(folder).second) continue;
        const auto search = probe.SumFiles.find(folder);
        if (search == probe.SumFiles.end()) {
            // The source answered, its folder's sum files not yet.
            plan.PendingFolders.insert(folder);
            continue;
        }
        found.insert(found.end(), search->second.Found.begin(), search->second.Found.end());
        plan.Notes.insert(plan.Notes.end(), search->second.Notes.begin(),
                          search->second.Notes.end());
        if (search->second.LookAgain) plan.PendingFolders.insert(folder);
    }
    // A share that is down now is looked at when its source comes back.
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string folder = FolderPart(rows[i].Path);
        if (!probe.Opened[i] && searched.count(folder) == 0) plan.PendingFolders.insert(folder);
    }
    plan.Choice = ChooseDigest(known, found, input.FileName, input.TakeChangedSumFile);
    return plan;
}

}  // namespace tavrel
