#include "StartRun.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "BlockPlan.h"
#include "BlockVote.h"
#include "DigestAtGo.h"
#include "FileLayer.h"
#include "IniText.h"
#include "JobCollisions.h"
#include "JobFile.h"
#include "JobHeader.h"
#include "PathParts.h"
#include "RecordsAtGo.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunWorkers.h"
#include "SameFileVoters.h"
#include "SourceProbe.h"
#include "SourceWatch.h"
#include "SavedJobs.h"
#include "SourceWorker.h"
#include "StartInputCheck.h"
#include "TargetInTheWay.h"
#include "TargetErrors.h"
#include "TmpWatch.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Queues every block that the job file does not record as done.
void PlanBlocks(RunState& run, JobFile& jobs, const std::string& section, int64_t jobSize,
                uint32_t blockBytes, int64_t tmpSize, StartObserver& observer, PrefixHasher* hash) {
    const std::vector<bool> recorded = RecordedBlocks(jobs, section, jobSize, blockBytes);
    run.BlockQueue.SetPlan(jobSize, blockBytes);
    ForEachPlannedBlock(jobSize, blockBytes, [&](int64_t offset, uint32_t length) {
        if (RecordCounts(recorded, blockBytes, offset, length, tmpSize)) {
            run.DoneBytes.fetch_add(length);
            run.ResumedBytes += length;
            run.Tmp.WrittenEnd =
                std::max(run.Tmp.WrittenEnd, offset + static_cast<int64_t>(length));
            if (hash) hash->Recorded(offset, length);
        } else {
            run.BlockQueue.Append(offset, length);
        }
        observer.ShowProgress(static_cast<int>(100 * (offset + length) / jobSize));
    });
}

// Back to idle after a failed start: no target path, no queued block, the
// .tmp released.
void ResetToIdle(RunState& run, FileLayer& files) {
    run.TargetPath.reset();
    run.BlockQueue.Clear();
    run.Checks.reset();
    UnpinTmp(files, run.Tmp, true);
}

// The first row that opened at Go, as Go found it.
std::optional<FileFacts> FirstProbed(const std::vector<SourceRow>& rows) {
    for (const SourceRow& row : rows)
        if (row.Probed) return row.Probed;
    return std::nullopt;
}

std::thread StartWorker(RunState& run, SourceRow row) {
    if (run.StartThread) {
        return run.StartThread(
            [&run, moved = std::move(row)]() mutable { SourceWorker(run, std::move(moved)); });
    }
    return std::thread(SourceWorker, std::ref(run), std::move(row));
}

// One worker per row. A worker that cannot start stops the run: the ones
// already running finish the block in hand and end, and the end of the run
// says why. Call with QueueLock held.
void StartWorkers(RunState& run, std::vector<SourceRow>& rows) {
    run.Threads = std::make_shared<RunState::Workers>();
    run.Threads->Threads.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string path = rows[i].Path;
        std::string failure;
        try {
            run.Threads->Threads.push_back(StartWorker(run, std::move(rows[i])));
            run.ActiveWorkers.fetch_add(1);
            continue;
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (run.RunError.empty())
            run.RunError = "Cannot start a worker for source " + std::to_string(i + 1) + " " +
                           Quoted(path) + ": " + failure;
        run.StopRequested.store(true);
        return;
    }
}

}  // namespace

StartResult StartRun(RunState& run, StartInput input, StartObserver& observer) {
    if (input.Rows.empty()) return {StartOutcome::NothingToDo, {}, {}};
    if (run.ActiveWorkers.load() != 0 || run.TargetPath)
        return {StartOutcome::Refused, "A run is already under way.", {}};
    if (std::string problem = InputProblem(input); !problem.empty())
        return {StartOutcome::Refused, problem, {}};

    FileLayer& files = run.Files ? *run.Files : DefaultFileLayer();
    JobFile& jobs = *input.Jobs;
    const std::string fileName = FileNamePart(input.Rows.front().Path);
    const std::string finalPath =
        JoinPath(input.TargetFolder.empty() ? input.DataDir : input.TargetFolder, fileName);
    const JobPaths paths{finalPath, TmpPathOf(finalPath)};
    std::vector<JobTmp> jobTmps = FindJobTmps(files, jobs, input.DataDir);
    const Probe probe = ProbeSources(files, input.Rows, paths, jobTmps, fileName);
    if (probe.Outcome != StartOutcome::Started) return {probe.Outcome, probe.Problem, {}};
    if (std::string problem = input.Compare ? CompareProblem(input.Rows) : ""; !problem.empty())
        return {StartOutcome::Refused, problem, {}};

    // On a folder that ignores case, "disk.img" and "DISK.IMG" share one .tmp.
    const FileNames names = FileNames::In(input.DataDir);
    if (auto refused = OtherJobInTheWay(files, jobs, input, paths, fileName, names))
        return *refused;
    // The name as the job file gives it back: a folder run's file may have
    // a blank at an end, which "fname" does not keep.
    const std::string keptName(TrimIniBlanks(fileName));
    const std::string section = SectionForRun(jobs, input.JobSection, keptName, names);
    if (auto refused = FolderJobInTheWay(jobs, section)) return *refused;
    if (auto refused = SavedJobOfAnotherSize(jobs, input, section, probe.JobSize)) return *refused;
    const auto blockBytes = static_cast<uint32_t>(input.BlockSizeSetting) << 10;
    // Nothing is written before the job file is known to take writes.
    jobs.CheckWritable();
    if (auto taken = TargetTaken(files, jobs, section, keptName, names, paths, probe.JobSize,
                                 blockBytes))
        return *taken;

    // Checks that may refuse, before anything is written.
    const bool kept = SectionKept(jobs, section, probe.JobSize, keptName, names);
    ResumeAtGo resume;
    if (kept) {
        resume = CheckResumeAtGo(files, jobs, section, input.Rows, probe, paths, blockBytes);
        if (!resume.AtGo.Problem.empty()) {
            StartResult refused{StartOutcome::Refused, resume.AtGo.Problem, section};
            refused.Recheckable = resume.AtGo.TmpDiffers;
            return refused;
        }
    }
    DigestPlan digest = PlanDigest(
        {&jobs, section, kept, input.Digest, input.TakeChangedSumFile, fileName}, input.Rows,
        probe);
    if (!digest.Choice.Conflict.empty()) {
        StartResult refused{StartOutcome::Refused, digest.Choice.Conflict, section};
        refused.DigestRefused = digest.Choice.Trouble;
        refused.Digest = digest.Choice.Changed;
        return refused;
    }

    // Said before the header's write drops them.
    std::string duplicate = DuplicateSectionNote(jobs, section);
    WriteHeader(jobs, section, input, probe.JobSize, keptName, names);
    if (digest.Choice.Digest) WriteJobDigest(jobs, section, *digest.Choice.Digest);

    std::shared_ptr<RunChecks> checks;
    if (digest.Choice.Digest || resume.Sample || !digest.PendingFolders.empty()) {
        checks =
            std::make_shared<RunChecks>(paths.Tmp, probe.JobSize, [&run] { WakeWorkers(run); });
        checks->FileName = fileName;
        checks->Jobs = &jobs;
        checks->Section = section;
        checks->Sample = std::move(resume.Sample);
        checks->Digest = digest.Choice.Digest;
        checks->PendingFolders = std::move(digest.PendingFolders);
        checks->ComparedAtGo = std::move(resume.AtGo.Compared);
        checks->SampleBackers = std::move(resume.AtGo.Backers);
    }
    // The .tmp is made (or found) once the section names it, and is the
    // run's from here to its end. The section is on disk first: after a
    // power cut, a .tmp is never left without the job that owns it.
    jobs.UpdateFile();
    if (const int err = PinTmp(files, paths.Tmp, run.Tmp); err != 0)
        return {StartOutcome::Refused,
                "Unable to write to " + paths.Tmp + ": " + std::strerror(err) + ".",
                {}};
    const int64_t tmpSize = run.Tmp.Pinned.Size;

    observer.ShowStatus("Preprocess: ");
    run.DoneBytes.store(0);
    run.SessionBytes.store(0);
    run.ReadInVainBytes.store(0);
    run.ResumedBytes = 0;
    // Threads of the previous run have all counted out; collect them now.
    if (run.Threads) run.Threads->JoinAll();
    try {
        PlanBlocks(run, jobs, section, probe.JobSize, blockBytes, tmpSize, observer,
                   checks ? &checks->Hash : nullptr);
        // Records past the .tmp's end lost their data: a .tmp that grows
        // again over them must not bring them back.
        DropRecordsPast(jobs, section, tmpSize);
    } catch (...) {
        ResetToIdle(run, files);
        throw;
    }

    // A resumed job hashes its recorded blocks again from the .tmp, on the
    // hasher's own thread.
    if (checks && checks->Digest) checks->Hash.Begin(checks->Digest->Kind);

    std::unique_lock queueLock(run.QueueLock);
    run.TargetPath = finalPath;
    run.Checks = checks;
    run.ActiveWorkers.store(0);
    run.StopRequested.store(false);
    run.CloseRequested.store(false);
    run.BlockBytes = static_cast<int32_t>(blockBytes);
    run.RetryPauseMs = input.PauseSetting;
    run.RestEndsWithTheFile = !input.TargetFolder.empty();
    run.TotalSize = probe.JobSize;
    run.SourceFacts = FirstProbed(input.Rows);
    run.Jobs = &jobs;
    run.RunSection = section;
    run.TargetOnNetwork = files.NetworkFolder(input.DataDir);
    run.JobTmps = std::move(jobTmps);
    run.TargetTroubles.Clear();
    run.RunError.clear();
    SetUpVotes(run, input.Compare, input.Rows);
    // Every "src_" key is in the job file before any worker exists, so a
    // failed write leaves nothing running.
    try {
        for (size_t i = 0; i < input.Rows.size(); ++i)
            WriteIfChanged(jobs, section, "src_" + std::to_string(i), input.Rows[i].Path);
    } catch (...) {
        ResetToIdle(run, files);
        queueLock.unlock();
        throw;
    }
    StartWorkers(run, input.Rows);
    run.ElapsedMs = 0;
    StartResult started{StartOutcome::Started, {}, section};
    started.Digest = digest.Choice.Digest;
    started.Notes = std::move(digest.Notes);
    if (!duplicate.empty()) started.Notes.insert(started.Notes.begin(), std::move(duplicate));
    return started;
}

}  // namespace tavrel
