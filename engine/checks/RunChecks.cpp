/*
 * Decides whether a source just opened may deliver blocks, and carries a job's checksum between
 * the run and the job file. CheckOpenedSource compares the source with the recorded sample unless
 * Go already did, then looks for sum files in its folder. A checksum taken up there comes back
 * through `adopted`, for AdoptLateDigest to start hashing and to store. The notes, pending folders
 * and digest are touched under ChecksLock, which is let go while files are read.
 */
#include "RunChecks.h"

#include <algorithm>

#include "JobFile.h"
#include "PathParts.h"
#include "RunState.h"
#include "SumFiles.h"

namespace tavrel {

namespace {

// Sum files beside a source that was out of reach at Go, looked for now: the
// checksum they give when the run had none.
std::optional<JobDigest> LookForLateSumFiles(RunChecks& checks, const SourcePath& source) {
    const SourcePath where = SumFolderOf(source);
    const std::string& folder = where.Path;
    {
        std::lock_guard checksLock(checks.ChecksLock);
        // Taken out while it is read, so that one worker reads it.
        if (checks.PendingFolders.erase(folder) == 0) return std::nullopt;
    }
    // Searched without the lock, so a slow folder holds up this worker and not the others.
    const SumSearch search = SearchSumFiles(where, checks.FileName);
    std::lock_guard checksLock(checks.ChecksLock);
    if (search.LookAgain) checks.PendingFolders.insert(folder);
    for (const std::string& note : search.Notes) checks.Notes.push_back(note);
    // Weighed against the digest as it stands now, which another worker may have set during the
    // search.
    const DigestChoice choice = ChooseDigest(checks.Digest, search.Found, checks.FileName);
    if (!choice.Conflict.empty()) {
        if (checks.LateConflict.empty()) checks.LateConflict = choice.Conflict;
    } else if (!checks.Digest && choice.Digest) {
        // Only the call that fills an empty Digest returns it, so later finds do not start the
        // hash again.
        checks.Digest = choice.Digest;
        return choice.Digest;
    }
    return std::nullopt;
}

}  // namespace

bool CheckOpenedSource(RunChecks& checks, FileLayer& files, const SourcePath& source, int fd,
                       char* buffer, std::optional<JobDigest>& adopted) {
    const std::string& path = source.Path;
    bool compared = false;
    {
        std::lock_guard checksLock(checks.ChecksLock);
        const auto atGo = checks.ComparedAtGo.find(path);
        if (atGo != checks.ComparedAtGo.end()) {
            // Erasing by iterator takes out one entry: a path listed in two rows and compared
            // twice at Go skips two opens, and a third is compared here. Erasing by value would
            // drop both at once.
            checks.ComparedAtGo.erase(atGo);
            compared = true;
        }
    }
    if (checks.Sample && !compared) {
        switch (CompareWithSample(files, fd, buffer, *checks.Sample)) {
            case SampleMatch::Same:
                break;
            case SampleMatch::Unread:
                return false;
            case SampleMatch::Different: {
                const std::string note =
                    LateSourceText(path, *checks.Sample, checks.SampleBackers);
                std::lock_guard checksLock(checks.ChecksLock);
                if (std::find(checks.Notes.begin(), checks.Notes.end(), note) ==
                    checks.Notes.end())
                    checks.Notes.push_back(note);
                return false;
            }
        }
    }
    adopted = LookForLateSumFiles(checks, source);
    return true;
}

void AdoptLateDigest(RunChecks& checks, const JobDigest& adopted) {
    checks.Hash.Begin(adopted.Kind);
    try {
        WriteJobDigest(*checks.Jobs, checks.Section, adopted);
    } catch (const std::exception&) {
        // The run checks it all the same; a later Go finds the sum file again.
    }
}

bool ChecksumPending(RunState& run) {
    // An empty file never waits, and blocks put back in the queue lower DoneBytes, which makes
    // this false again.
    return run.Checks && run.TotalSize > 0 && run.DoneBytes.load() == run.TotalSize &&
           !run.Checks->Hash.CaughtUp();
}

std::optional<JobDigest> ReadJobDigest(JobFile& jobs, const std::string& section) {
    std::optional<JobDigest> digest = ParseDigestKey(jobs.ReadString(section, "digest", ""));
    if (digest) {
        digest->From = jobs.ReadString(section, "digestfrom", "");
        if (digest->From.empty()) digest->From = kDigestGiven;
    }
    return digest;
}

std::optional<std::string> DamagedJobDigest(JobFile& jobs, const std::string& section) {
    constexpr std::string_view kMissing = "\n";  // never a stored value
    std::string stored = jobs.ReadString(section, "digest", kMissing);
    // The default tells a missing key from an emptied one: missing reads as "\n" and gives
    // nothing, emptied reads as "" and is returned as damaged.
    if (stored == kMissing || ParseDigestKey(stored)) return std::nullopt;
    return stored;
}

void WriteJobDigest(JobFile& jobs, const std::string& section, const JobDigest& digest) {
    const std::string value = DigestKey(digest);
    const std::string from = digest.From.empty() ? std::string(kDigestGiven) : digest.From;
    // A missing key reads as "\n", differs from the value and is written; an equal value costs no
    // write.
    if (jobs.ReadString(section, "digest", "\n") != value)
        jobs.WriteString(section, "digest", value);
    if (jobs.ReadString(section, "digestfrom", "\n") != from)
        jobs.WriteString(section, "digestfrom", from);
}

}  // namespace tavrel
