#include "SourceProbe.h"

#include <algorithm>
#include <functional>

#include "BoundedTasks.h"
#include "FileLayer.h"
#include "KernelFiles.h"
#include "OtherJobTmps.h"
#include "PathParts.h"

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

// A source that answered the probe gets at least this long to give its
// sample, however much of the probe's time is left.
constexpr std::chrono::milliseconds kSampleWait{500};

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// What one source showed when it was opened.
struct SourceLook {
    bool Opened = false;
    int64_t Size = 0;
    bool IsTmp = false;
    bool IsFinal = false;
    bool KernelFile = false;  // on /proc, /sys or the like
    std::optional<FileFacts> Facts;
    // The saved job of another data folder whose .tmp the file is.
    std::optional<JobTmp> OtherJobTmp;
};

SourceLook LookAt(FileLayer& files, const SourcePath& source, const JobPaths& paths) {
    const std::string& path = source.Path;
    SourceLook look;
    const int fd = files.OpenSource(source, look.Size);
    if (fd < 0) return look;
    look.Opened = true;
    look.IsTmp = files.SameFile(fd, paths.Tmp);
    look.IsFinal = files.SameFile(fd, paths.Final);
    look.KernelFile = files.OnKernelFileSystem(path);
    FileFacts facts;
    if (files.FactsOf(fd, facts) == 0) look.Facts = facts;
    files.CloseSource(fd);
    // Read here, within the probe's bound: the folder's job file is on the
    // same share.
    if (look.Facts) look.OtherJobTmp = OtherJobTmpOf(files, path, *look.Facts);
    return look;
}

// The folders of the rows, each once, in the rows' order.
std::vector<SourcePath> Folders(const std::vector<SourceRow>& rows) {
    std::vector<SourcePath> folders;
    std::set<std::string> seen;
    for (const SourceRow& row : rows)
        if (seen.insert(FolderPart(row.Path)).second) folders.push_back(SumFolderOf(row.Source()));
    return folders;
}

// A folder run's file whose size is not the one its folder's listing found
// changed since: it is not copied at its new size.
std::string NotAsListed(size_t row, const SourceRow& source, int64_t size) {
    return "Source " + std::to_string(row + 1) + " " + Quoted(source.Path) + " has " +
           std::to_string(size) + " bytes, not the " + std::to_string(source.Tree->ListedSize) +
           " bytes its folder's listing found: it changed since, and is not copied.";
}

Probe Refused(std::string problem) {
    Probe probe;
    probe.Outcome = StartOutcome::Refused;
    probe.Problem = std::move(problem);
    return probe;
}

Probe Outcome(StartOutcome outcome) {
    Probe probe;
    probe.Outcome = outcome;
    return probe;
}

}  // namespace

Probe ProbeSources(FileLayer& files, std::vector<SourceRow>& rows, const JobPaths& paths,
                   const std::vector<JobTmp>& jobTmps, const std::string& fileName) {
    const Clock::time_point deadline = Clock::now() + kProbeWait;
    // Every source and every folder at once: on healthy shares Go then waits
    // for the slowest few round trips, not for their sum.
    struct Answer {
        SourceLook Source;  // tasks 0..rows-1
        SumSearch Sums;     // the folders' tasks after them
    };
    std::vector<std::function<Answer()>> tasks;
    for (const SourceRow& row : rows)
        tasks.push_back([&files, source = row.Source(), paths, calls = row.CallsOut] {
            const CallOut out(calls);
            return Answer{LookAt(files, source, paths), {}};
        });
    const std::vector<SourcePath> folders = Folders(rows);
    for (const SourcePath& folder : folders)
        tasks.push_back([folder, fileName] {
            return Answer{{}, SearchSumFiles(folder, fileName)};
        });
    const std::vector<std::optional<Answer>> answers = RunBounded(std::move(tasks), deadline);

    Probe probe;
    probe.Deadline = deadline;
    probe.Opened.assign(rows.size(), false);
    for (size_t i = 0; i < folders.size(); ++i)
        if (const auto& answer = answers[rows.size() + i])
            probe.SumFiles.emplace(folders[i].Path, answer->Sums);
    bool sawEmpty = false;
    std::string notAsListed;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Not answered yet: as a source that does not open now.
        if (!answers[i] || !answers[i]->Source.Opened) continue;
        const SourceLook& look = answers[i]->Source;
        // Its worker says so again if it opens so later.
        if (rows[i].Tree && rows[i].Tree->ListedSize >= 0 && look.Size != rows[i].Tree->ListedSize) {
            if (notAsListed.empty()) notAsListed = NotAsListed(i, rows[i], look.Size);
            continue;
        }
        probe.Opened[i] = true;
        const std::string source = "Source " + std::to_string(i + 1) + " " + Quoted(rows[i].Path);
        if (look.IsTmp || look.IsFinal)
            return Refused(source + " is this job's own " +
                           (look.IsTmp ? "temporary" : "finished") + " file " +
                           Quoted(look.IsTmp ? paths.Tmp : paths.Final) +
                           ". List copies of the file from elsewhere.");
        if (const JobTmp* tmp = look.Facts ? JobTmpOf(*look.Facts, jobTmps) : nullptr)
            return Refused(source + " is the temporary file " + Quoted(tmp->Path) +
                           " of the saved job " + tmp->Job +
                           ", which holds only part of its file. List copies of the file from "
                           "elsewhere.");
        if (look.KernelFile) return Refused(KernelFileText(source));
        if (look.OtherJobTmp)
            return Refused(source + " " + OtherJobTmpText(*look.OtherJobTmp) +
                           ", which holds only part of its file. List copies of the file from "
                           "elsewhere.");
        if (look.Facts) rows[i].Probed = look.Facts;
        if (look.Size == 0) {
            sawEmpty = true;
            continue;
        }
        if (probe.JobSize != 0 && look.Size != probe.JobSize)
            return Outcome(StartOutcome::SizesDiffer);
        if (probe.JobSize == 0) probe.JobSize = look.Size;
    }
    if (probe.JobSize == 0) {
        Probe none = Outcome(StartOutcome::NoSize);
        none.Problem = notAsListed;
        return none;
    }
    if (sawEmpty) return Outcome(StartOutcome::SizesDiffer);
    return probe;
}

Clock::time_point SampleDeadline(const Probe& probe) {
    return std::max(probe.Deadline, Clock::now() + kSampleWait);
}

}  // namespace tavrel
