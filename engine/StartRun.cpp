#include "StartRun.h"

#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "BlockKey.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "PathParts.h"
#include "RunState.h"
#include "RunWorkers.h"
#include "SourceWorker.h"

namespace tavrel {

namespace {

constexpr int32_t kMaxBlockSizeKb = std::numeric_limits<int32_t>::max() / 1024;  // 2097151

// Why the settings or the rows cannot start a run, or empty text.
std::string InputProblem(const StartInput& input) {
    if (input.BlockSizeSetting < 1 || input.BlockSizeSetting > kMaxBlockSizeKb)
        return "The read block size must be between 1 and " + std::to_string(kMaxBlockSizeKb) +
               " KBytes.";
    if (input.PauseSetting < 0) return "The pause after a read error must not be negative.";
    for (size_t i = 0; i < input.Rows.size(); ++i) {
        std::string problem =
            StoredPathProblem(input.Rows[i].Path, "The path of source " + std::to_string(i + 1));
        if (!problem.empty()) return problem;
    }
    return TargetNameProblem(FileNamePart(input.Rows.front().Path));
}

struct Probe {
    StartOutcome Outcome = StartOutcome::Started;
    int64_t JobSize = 0;
};

// The first source that opens with a size other than 0 gives the job's size;
// every other source that opens must have it.
Probe ProbeSizes(FileLayer& files, const std::vector<SourceRow>& rows) {
    Probe probe;
    for (const SourceRow& row : rows) {
        int64_t size = 0;
        int fd = files.OpenSource(row.Path, size);
        if (fd < 0) continue;
        files.CloseSource(fd);
        if (probe.JobSize != 0 && size != probe.JobSize) return {StartOutcome::SizesDiffer, 0};
        if (probe.JobSize == 0) probe.JobSize = size;
    }
    if (probe.JobSize == 0) probe.Outcome = StartOutcome::NoSize;
    return probe;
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

void WriteHeader(JobFile& jobs, const std::string& section, const StartInput& input,
                 int64_t jobSize, const std::string& fileName) {
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(jobSize)));
    const auto high = static_cast<int32_t>(static_cast<uint64_t>(jobSize) >> 32);
    // A line break can never be a stored value, so it tells a missing "fname".
    constexpr std::string_view kNoName = "\n";
    const std::string storedName = jobs.ReadString(section, "fname", kNoName);
    const bool otherSize = jobs.ReadInteger(section, "zl", low) != low ||
                           jobs.ReadInteger(section, "zh", high) != high;
    // Records of another file name describe another .tmp.
    const bool otherName = storedName != kNoName && storedName != fileName;
    if (otherSize || otherName) jobs.EraseSection(section);
    WriteIfChanged(jobs, section, "zl", low);
    WriteIfChanged(jobs, section, "zh", high);
    WriteIfChanged(jobs, section, "srcn", static_cast<int32_t>(input.Rows.size()));
    WriteIfChanged(jobs, section, "cs1", input.PauseSetting);
    WriteIfChanged(jobs, section, "cs2", input.BlockSizeSetting);
    WriteIfChanged(jobs, section, "fname", fileName);
}

// Queues every block that the job file does not record as done. A record
// counts only when it covers exactly the planned range and the .tmp still
// reaches the block's end.
void PlanBlocks(RunState& run, JobFile& jobs, const std::string& section, int64_t jobSize,
                uint32_t blockBytes, int64_t tmpSize, StartObserver& observer) {
    int64_t position = 0;
    while (position < jobSize) {
        const int64_t offset = position;
        uint32_t length = blockBytes;
        position += length;
        if (position > jobSize) {
            length = static_cast<uint32_t>(jobSize - offset);
            position = jobSize;
        }
        const int32_t recorded = jobs.ReadInteger(section, BlockKey("ofs_", offset).View(), 0);
        const bool done = recorded == static_cast<int32_t>(length) &&
                          tmpSize >= offset + static_cast<int64_t>(length);
        if (done) {
            run.DoneBytes.fetch_add(length);
            run.ResumedBytes += length;
        } else {
            run.BlockQueue.Append(std::make_unique<TBlock>(TBlock{offset, length, 0}));
        }
        observer.ShowProgress(static_cast<int>(100 * position / jobSize));
    }
}

// Back to idle after a failed start: no target path, no queued block.
void ResetToIdle(RunState& run) {
    run.TargetPath.reset();
    run.BlockQueue.Clear();
}

}  // namespace

StartResult StartRun(RunState& run, StartInput input, StartObserver& observer) {
    if (input.Rows.empty()) return {StartOutcome::NothingToDo, {}};
    if (run.ActiveWorkers.load() != 0 || run.TargetPath)
        return {StartOutcome::Refused, "A run is already under way."};
    if (std::string problem = InputProblem(input); !problem.empty())
        return {StartOutcome::Refused, problem};

    FileLayer& files = run.Files ? *run.Files : DefaultFileLayer();
    const Probe probe = ProbeSizes(files, input.Rows);
    if (probe.Outcome != StartOutcome::Started) return {probe.Outcome, {}};

    JobFile& jobs = *input.Jobs;
    const std::string& section = input.JobSection;
    const std::string fileName = FileNamePart(input.Rows.front().Path);
    WriteHeader(jobs, section, input, probe.JobSize, fileName);

    observer.ShowStatus("Preprocess: ");
    run.DoneBytes.store(0);
    run.SessionBytes.store(0);
    run.ResumedBytes = 0;
    const std::string targetPath = JoinPath(input.DataDir, fileName);
    const auto blockBytes = static_cast<uint32_t>(input.BlockSizeSetting) << 10;
    // Threads of the previous run have all counted out; collect them now.
    if (run.Threads) run.Threads->JoinAll();
    try {
        PlanBlocks(run, jobs, section, probe.JobSize, blockBytes,
                   files.FileSize(targetPath + ".tmp"), observer);
    } catch (...) {
        ResetToIdle(run);
        throw;
    }

    std::unique_lock queueLock(run.QueueLock);
    run.TargetPath = targetPath;
    run.ActiveWorkers.store(0);
    run.StopRequested.store(false);
    run.CloseRequested.store(false);
    run.BlockBytes = static_cast<int32_t>(blockBytes);
    run.RetryPauseMs = input.PauseSetting;
    run.TotalSize = probe.JobSize;
    run.Jobs = &jobs;
    run.RunSection = section;
    run.RecordError.clear();
    // Every "src_" key is in the job file before any worker exists, so a
    // failed write leaves nothing running.
    try {
        for (size_t i = 0; i < input.Rows.size(); ++i)
            WriteIfChanged(jobs, section, "src_" + std::to_string(i), input.Rows[i].Path);
    } catch (...) {
        ResetToIdle(run);
        queueLock.unlock();
        throw;
    }
    run.Threads = std::make_shared<RunState::Workers>();
    run.Threads->Threads.reserve(input.Rows.size());
    for (SourceRow& row : input.Rows) {
        try {
            run.Threads->Threads.emplace_back(SourceWorker, std::ref(run), std::move(row));
        } catch (const std::system_error&) {
            continue;  // a thread that did not start is not counted
        }
        run.ActiveWorkers.fetch_add(1);
    }
    run.ElapsedMs = 0;
    return {StartOutcome::Started, {}};
}

}  // namespace tavrel
