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
#include "JobCollisions.h"
#include "JobFile.h"
#include "PathParts.h"
#include "RunChecks.h"
#include "RunState.h"
#include "RunWorkers.h"
#include "SameFileVoters.h"
#include "SourceProbe.h"
#include "SourceWatch.h"
#include "SavedJobs.h"
#include "SourceWorker.h"
#include "TargetErrors.h"
#include "TmpWatch.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Why the settings or the rows cannot start a run, or empty text.
std::string InputProblem(const StartInput& input) {
    if (!BlockSizeUsable(input.BlockSizeSetting))
        return "The read block size must be between " + std::to_string(kMinBlockSizeKb) + " and " +
               std::to_string(kMaxBlockSizeKb) + " KBytes.";
    if (input.PauseSetting < 0) return "The pause after a read error must not be negative.";
    for (size_t i = 0; i < input.Rows.size(); ++i) {
        std::string problem =
            StoredPathProblem(input.Rows[i].Path, "The path of source " + std::to_string(i + 1));
        if (!problem.empty()) return problem;
    }
    return TargetNameProblem(FileNamePart(input.Rows.front().Path));
}

// A resumed job's header and source keys usually hold these very values
// already; rewriting them would cost a full rewrite of a job file that can
// hold 65536 records, per key.
void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    std::string_view value) {
    constexpr std::string_view kMissing = "\n";  // never a stored value
    if (jobs.ReadString(section, key, kMissing) != value) jobs.WriteString(section, key, value);
}

void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    int32_t value) {
    WriteIfChanged(jobs, section, key, std::to_string(value));
}

struct SizeHalves {
    int32_t Low = 0;
    int32_t High = 0;
};

SizeHalves Halves(int64_t size) {
    return {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(size))),
            static_cast<int32_t>(static_cast<uint64_t>(size) >> 32)};
}

bool HeaderHoldsSize(JobFile& jobs, const std::string& section, int64_t size) {
    const SizeHalves halves = Halves(size);
    return jobs.ReadInteger(section, "zl", halves.Low) == halves.Low &&
           jobs.ReadInteger(section, "zh", halves.High) == halves.High;
}

// "1000 bytes", from the header's two halves.
std::string SavedSizeText(JobFile& jobs, const std::string& section) {
    const auto low = static_cast<uint32_t>(jobs.ReadInteger(section, "zl", 0));
    const int32_t high = jobs.ReadInteger(section, "zh", 0);
    if (high < 0) return "a size no file can have";
    return std::to_string((static_cast<uint64_t>(high) << 32) | low) + " bytes";
}

// Whether Go keeps the section's records: records of another size or
// another file name describe another .tmp.
// A line break can never be a stored value, so it tells a missing key.
constexpr std::string_view kNoName = "\n";

bool SectionKept(JobFile& jobs, const std::string& section, int64_t jobSize,
                 const std::string& fileName, const FileNames& names) {
    const std::string storedName = jobs.ReadString(section, "fname", kNoName);
    const bool otherName = storedName != kNoName && !names.Same(storedName, fileName);
    return HeaderHoldsSize(jobs, section, jobSize) && !otherName;
}

void WriteHeader(JobFile& jobs, const std::string& section, const StartInput& input,
                 int64_t jobSize, const std::string& fileName, const FileNames& names) {
    if (!SectionKept(jobs, section, jobSize, fileName, names)) jobs.EraseSection(section);
    const SizeHalves halves = Halves(jobSize);
    WriteIfChanged(jobs, section, "zl", halves.Low);
    WriteIfChanged(jobs, section, "zh", halves.High);
    WriteIfChanged(jobs, section, "srcn", static_cast<int32_t>(input.Rows.size()));
    WriteIfChanged(jobs, section, "cs1", input.PauseSetting);
    WriteIfChanged(jobs, section, "cs2", input.BlockSizeSetting);
    WriteIfChanged(jobs, section, "fname", fileName);
    // Only a job that compares its sources holds the key.
    if (input.Compare || jobs.ReadString(section, kCompareKey, kNoName) != kNoName)
        WriteIfChanged(jobs, section, kCompareKey, input.Compare ? "1" : "0");
}

// A run that died between the rename and the erase left its section with
// every block recorded, no .tmp, and the finished file in place.
bool FinishedEarlier(FileLayer& files, JobFile& jobs, const std::string& section,
                     const std::string& fileName, const FileNames& names, const JobPaths& paths,
                     int64_t jobSize, uint32_t blockBytes) {
    return files.KindOf(paths.Tmp) == PathKind::Missing && files.FileSize(paths.Final) == jobSize &&
           names.Same(jobs.ReadString(section, "fname", ""), fileName) &&
           HeaderHoldsSize(jobs, section, jobSize) &&
           RecordedBytes(jobs, section, jobSize, blockBytes) == jobSize;
}

// Queues every block that the job file does not record as done. A record
// counts only when it covers exactly the planned range and the .tmp still
// reaches the block's end.
bool RecordCounts(const std::vector<bool>& recorded, uint32_t blockBytes, int64_t offset,
                  uint32_t length, int64_t tmpSize) {
    return recorded[static_cast<size_t>(offset / blockBytes)] &&
           tmpSize >= offset + static_cast<int64_t>(length);
}

void PlanBlocks(RunState& run, JobFile& jobs, const std::string& section, int64_t jobSize,
                uint32_t blockBytes, int64_t tmpSize, StartObserver& observer, PrefixHasher* hash) {
    const std::vector<bool> recorded = RecordedBlocks(jobs, section, jobSize, blockBytes);
    ForEachPlannedBlock(jobSize, blockBytes, [&](int64_t offset, uint32_t length) {
        if (RecordCounts(recorded, blockBytes, offset, length, tmpSize)) {
            run.DoneBytes.fetch_add(length);
            run.ResumedBytes += length;
            run.Tmp.WrittenEnd =
                std::max(run.Tmp.WrittenEnd, offset + static_cast<int64_t>(length));
            if (hash) hash->Recorded(offset, length);
        } else {
            run.BlockQueue.Append(std::make_unique<TBlock>(TBlock{offset, length, 0}));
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
    const JobPaths paths{finalPath, finalPath + ".tmp"};
    std::vector<JobTmp> jobTmps = FindJobTmps(files, jobs, input.DataDir);
    const Probe probe = ProbeSources(files, input.Rows, paths, jobTmps, fileName);
    if (probe.Outcome != StartOutcome::Started) return {probe.Outcome, probe.Problem, {}};
    if (std::string problem = input.Compare ? CompareProblem(input.Rows) : ""; !problem.empty())
        return {StartOutcome::Refused, problem, {}};

    if (files.KindOf(paths.Tmp) == PathKind::Other)
        return {StartOutcome::Refused,
                "The temporary file " + Quoted(paths.Tmp) +
                    " is not a plain file (a symbolic link, a folder or a special file), so "
                    "Tavrel cannot write the job there. Remove it, then press Go again.",
                {}};
    // On a folder that ignores case, "disk.img" and "DISK.IMG" share one .tmp.
    const FileNames names = FileNames::In(input.DataDir);
    if (std::string other = input.TargetFolder.empty()
                                ? OtherJobForName(jobs, input.JobSection, fileName, names)
                                : std::string();
        !other.empty())
        return {StartOutcome::Refused,
                "The saved job " + other + " is for the same file " + Quoted(fileName) +
                    " and keeps its data in " + Quoted(paths.Tmp) +
                    ". Load that job to resume it, or delete it first.",
                {}};
    const std::string section = SectionForRun(jobs, input.JobSection, fileName, names);
    if (input.KeepSavedJob && jobs.SectionExists(section) &&
        !HeaderHoldsSize(jobs, section, probe.JobSize)) {
        StartResult refused{StartOutcome::Refused,
                            "The saved job " + section + " is for a file of " +
                                SavedSizeText(jobs, section) + ", but the sources hold " +
                                std::to_string(probe.JobSize) + " bytes.",
                            section};
        refused.SavedJobKept = true;
        return refused;
    }
    const auto blockBytes = static_cast<uint32_t>(input.BlockSizeSetting) << 10;
    // Nothing is written before the job file is known to take writes.
    jobs.CheckWritable();
    if (files.KindOf(paths.Tmp) == PathKind::RegularFile &&
        !JobOwnsTmp(jobs, section, fileName, names))
        return {StartOutcome::Refused,
                "The file " + Quoted(paths.Tmp) +
                    " is in the data folder, but no saved job owns it, so Tavrel will not write "
                    "over it. Move or rename it, then press Go again.",
                {}};
    if (files.KindOf(paths.Final) != PathKind::Missing) {
        if (FinishedEarlier(files, jobs, section, fileName, names, paths, probe.JobSize,
                            blockBytes)) {
            jobs.EraseSection(section);
            return {StartOutcome::FinishedEarlier,
                    "The job for " + Quoted(fileName) +
                        " was already complete: " + Quoted(paths.Final) +
                        " holds the whole file. Its saved job " + section + " is removed.",
                    section};
        }
        return {StartOutcome::Refused,
                "The file " + Quoted(paths.Final) +
                    " is already in the data folder. Move or rename it, then press Go again.",
                {}};
    }

    // Checks that may refuse, before anything is written.
    const bool kept = SectionKept(jobs, section, probe.JobSize, fileName, names);
    std::optional<RecordedSample> sample;
    SourcesAtGo atGo;
    if (kept) {
        const int64_t tmpSize = files.FileSize(paths.Tmp);
        const std::vector<bool> records =
            RecordedBlocks(jobs, section, probe.JobSize, blockBytes);
        std::vector<std::pair<int64_t, uint32_t>> recorded;
        ForEachPlannedBlock(probe.JobSize, blockBytes, [&](int64_t offset, uint32_t length) {
            if (RecordCounts(records, blockBytes, offset, length, tmpSize))
                recorded.emplace_back(offset, length);
        });
        sample = SampleRecordedBlock(paths.Tmp, recorded);
        if (sample) atGo = CheckSourcesAtGo(files, input.Rows, probe.Opened, probe.JobSize,
                                           *sample, paths.Tmp, SampleDeadline(probe));
        if (!atGo.Problem.empty()) {
            StartResult refused{StartOutcome::Refused, atGo.Problem, section};
            refused.Recheckable = atGo.TmpDiffers;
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

    WriteHeader(jobs, section, input, probe.JobSize, fileName, names);
    if (digest.Choice.Digest) WriteJobDigest(jobs, section, *digest.Choice.Digest);

    std::shared_ptr<RunChecks> checks;
    if (digest.Choice.Digest || sample || !digest.PendingFolders.empty()) {
        checks =
            std::make_shared<RunChecks>(paths.Tmp, probe.JobSize, [&run] { WakeWorkers(run); });
        checks->FileName = fileName;
        checks->Jobs = &jobs;
        checks->Section = section;
        checks->Sample = std::move(sample);
        checks->Digest = digest.Choice.Digest;
        checks->PendingFolders = std::move(digest.PendingFolders);
        checks->ComparedAtGo = std::move(atGo.Compared);
        checks->SampleBackers = std::move(atGo.Backers);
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
    run.TotalSize = probe.JobSize;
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
    return started;
}

}  // namespace tavrel
