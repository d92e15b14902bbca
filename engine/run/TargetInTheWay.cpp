/*
 * Decides whether Go may use the .tmp path, the chosen section and the final path, and words the
 * message when it may not. Each check gives an empty optional to let StartRun go on, or a
 * StartResult that StartRun returns unchanged. OtherJobInTheWay runs before a section is picked;
 * the other checks take the picked one. TargetTaken comes last, after CheckWritable, since it may
 * erase a section.
 */
#include "TargetInTheWay.h"

#include "FileLayer.h"
#include "FolderJob.h"
#include "JobCollisions.h"
#include "JobFile.h"
#include "JobHeader.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

StartResult Refusal(std::string reason, std::string section = {}) {
    return {StartOutcome::Refused, std::move(reason), std::move(section)};
}

}  // namespace

std::optional<StartResult> OtherJobInTheWay(FileLayer& files, JobFile& jobs,
                                            const StartInput& input, const JobPaths& paths,
                                            const std::string& fileName, const FileNames& names) {
    // Tested ahead of the folder-run return, so it holds for folder runs too. A missing .tmp or a
    // regular file passes here; TargetTaken judges who owns a regular one.
    if (files.KindOf(paths.Tmp) == PathKind::Other)
        return Refusal("The temporary file " + Quoted(paths.Tmp) +
                       " is not a plain file (a symbolic link, a folder or a special file), so "
                       "Tavrel cannot write the job there. Remove it, then press Go again.");
    if (!input.TargetFolder.empty()) return std::nullopt;
    // On a folder that ignores case, "disk.img" and "DISK.IMG" share one .tmp.
    if (std::string other = OtherJobForName(jobs, input.JobSection, fileName, names);
        !other.empty())
        return Refusal("The saved job " + other + " is for the same file " + Quoted(fileName) +
                       " and keeps its data in " + Quoted(paths.Tmp) +
                       ". Load that job to resume it, or delete it first.");
    return std::nullopt;
}

std::optional<StartResult> FolderJobInTheWay(JobFile& jobs, const std::string& section) {
    if (!IsFolderJob(jobs, section)) return std::nullopt;
    return Refusal("The saved job " + section + " is for the folder " +
                       Quoted(jobs.ReadString(section, "fname", "")) +
                       ", whose files a folder run copies one by one; it takes no single "
                       "file's blocks. Go on with the folder, or delete that job first.",
                   section);
}

std::optional<StartResult> SavedJobOfAnotherSize(JobFile& jobs, const StartInput& input,
                                                 const std::string& section, int64_t jobSize) {
    // Without KeepSavedJob the size is not even compared. A section not yet in the job file has
    // nothing to lose, and one of the same size may be resumed. A section saved for 1000 bytes
    // with sources of 2000 is refused.
    if (!input.KeepSavedJob || !jobs.SectionExists(section) ||
        HeaderHoldsSize(jobs, section, jobSize))
        return std::nullopt;
    StartResult refused = Refusal("The saved job " + section + " is for a file of " +
                                      SavedSizeText(jobs, section) + ", but the sources hold " +
                                      std::to_string(jobSize) + " bytes.",
                                  section);
    refused.SavedJobKept = true;
    return refused;
}

std::optional<StartResult> TargetTaken(FileLayer& files, JobFile& jobs, const std::string& section,
                                       const std::string& fileName, const FileNames& names,
                                       const JobPaths& paths, int64_t jobSize,
                                       uint32_t blockBytes) {
    // Asks about regular files only, so it relies on OtherJobInTheWay having refused the other
    // kinds. An unowned .tmp refuses even when the final name is free.
    if (files.KindOf(paths.Tmp) == PathKind::RegularFile &&
        !JobOwnsTmp(jobs, section, fileName, names))
        return Refusal("The file " + Quoted(paths.Tmp) +
                       " is in the data folder, but no saved job owns it, so Tavrel will not "
                       "write over it. Move or rename it, then press Go again.");
    // Whatever else lies at the final path counts as taken, a folder included.
    if (files.KindOf(paths.Final) == PathKind::Missing) return std::nullopt;
    if (FinishedEarlier(files, jobs, section, fileName, names, paths, jobSize, blockBytes)) {
        // Erased before the result is built, because its text says that the job is removed.
        jobs.EraseSection(section);
        return StartResult{StartOutcome::FinishedEarlier,
                           "The job for " + Quoted(fileName) +
                               " was already complete: " + Quoted(paths.Final) +
                               " holds the whole file. Its saved job " + section + " is removed.",
                           section};
    }
    // Here the section stays as it was, so its records are still there once the file is moved.
    return Refusal("The file " + Quoted(paths.Final) +
                   " is already in the data folder. Move or rename it, then press Go again.");
}

}  // namespace tavrel
