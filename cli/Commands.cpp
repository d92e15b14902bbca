#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "Console.h"
#include "CurrentJob.h"
#include "DataFolder.h"
#include "DataFolderLock.h"
#include "ExitRelay.h"
#include "FileLayer.h"
#include "FolderJob.h"
#include "FolderRun.h"
#include "FolderTree.h"
#include "JobFile.h"
#include "Outcomes.h"
#include "PathParts.h"
#include "QuitRelease.h"
#include "Recheck.h"
#include "Report.h"
#include "RunChecks.h"
#include "RunFolder.h"
#include "RunJob.h"
#include "SavedJobLookup.h"
#include "SavedJobs.h"
#include "ShareMount.h"
#include "SourceAddress.h"
#include "StartRun.h"
#include "StopSignals.h"
#include "SumFiles.h"
#include "TerminalLogin.h"

namespace tavrel::cli {

namespace {

constexpr int32_t kDefaultBlockKb = 1024;
constexpr int32_t kDefaultPauseMs = 5000;

// A path as the job file keeps it: full, so that the window and a later run
// from another folder find the same file. "./" at its start is dropped.
std::string FullPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string_view rest(path);
    while (rest.substr(0, 2) == "./") {
        rest.remove_prefix(2);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    }
    if (rest == ".") rest = {};
    return JoinPath(cwd, rest);
}

struct DataFolderChoice {
    std::string Path;
    std::optional<Verdict> Problem;
};

DataFolderChoice ChooseFolder(const Options& options) {
    DataFolderChoice choice;
    if (options.DataDir.empty()) {
        try {
            choice.Path = ChooseDataFolder();
        } catch (const std::exception& error) {
            choice.Problem = StoreErrorVerdict(error.what());
        }
        return choice;
    }
    choice.Path = FullPath(options.DataDir);
    while (choice.Path.size() > 1 && choice.Path.back() == '/') choice.Path.pop_back();
    // Made when missing, as download tools make theirs.
    if (const int error = MakeGivenDataFolder(choice.Path); error == EEXIST)
        choice.Problem =
            RefusedVerdict("The data folder " + Printable(choice.Path) + " is not a folder");
    else if (error != 0)
        choice.Problem = RefusedVerdict("Cannot create the data folder " + Printable(choice.Path) +
                                        ": " + std::strerror(error));
    return choice;
}

// Only one program runs or changes jobs in a data folder at a time.
std::optional<Verdict> LockFolder(DataFolderLock& lock, const std::string& dataDir) {
    std::string message;
    switch (lock.Acquire(dataDir, "tavrel-copy", message, CallerProcessId())) {
        case DataFolderLock::Result::Acquired:
            return std::nullopt;
        case DataFolderLock::Result::HeldElsewhere:
            return RefusedVerdict("Tavrel is already running with the data folder " +
                                  Printable(dataDir) +
                                  (message.empty() ? std::string() : " (" + message + ")") +
                                  "; only one program at a time runs jobs there");
        case DataFolderLock::Result::Failed:
            break;
    }
    return StoreErrorVerdict("Cannot lock the data folder " + Printable(dataDir) + ": " + message);
}

int ListJobs(JobFile& jobs) {
    const std::vector<JobRef> saved = AllSavedJobs(jobs);
    if (saved.empty()) {
        PrintLine("No saved jobs in " + Printable(jobs.FileName()));
        return kExitCompleted;
    }
    PrintLine("Saved jobs in " + Printable(jobs.FileName()) + ":");
    for (const JobRef& job : saved) {
        const JobSummary summary = SummarizeJob(jobs, job);
        std::string line = job.Section + "  " + Printable(job.FileName) + "  ";
        // The next write of the job drops what its other copies hold.
        const std::string note = DuplicateSectionNote(jobs, job.Section);
        if (IsFolderJob(jobs, job.Section)) {
            // A whole folder: one saved job, whatever its number of files.
            const FolderCounts counts = ReadFolderCounts(jobs, job.Section);
            PrintLine(line + "folder, " + std::to_string(counts.Done) + " of " +
                      std::to_string(counts.Files) + " files done  blocks of " +
                      std::to_string(summary.BlockKb) + " KBytes");
            for (const std::string& source : summary.Sources) PrintLine("    " + Printable(source));
            if (!note.empty()) PrintLine("    note: " + Printable(note));
            continue;
        }
        if (summary.SizeImpossible)
            line += "size impossible (no file can be that large)";
        else
            line += summary.Size >= 0 ? std::to_string(summary.Size) + " bytes" : "size unknown";
        line += "  " + RecordedPercent(summary) + " recorded  blocks of " +
                std::to_string(summary.BlockKb) + " KBytes";
        PrintLine(line);
        for (const std::string& source : summary.Sources) PrintLine("    " + Printable(source));
        if (!note.empty()) PrintLine("    note: " + Printable(note));
    }
    return kExitCompleted;
}

int DeleteJob(JobFile& jobs, const Options& options, const std::string& dataDir) {
    const JobLookup lookup = FindSavedJob(jobs, options.Job, FileNames::In(dataDir));
    if (!lookup.Problem.empty()) return Report(RefusedVerdict(lookup.Problem), options.Output);
    const JobRef& job = lookup.Found.front();
    bool removedTmp = false;
    const bool folder = IsFolderJob(jobs, job.Section);
    const std::string current = CurrentFolderFile(jobs, job.Section);
    // Erasing a section erases every copy of it: said, not done silently.
    const size_t shadowed =
        jobs.ShadowedKeys(job.Section) + (folder ? jobs.ShadowedKeys(FolderFileSection(job.Section)) : 0);
    try {
        removedTmp = folder ? DeleteFolderJob(jobs, job.Section, dataDir)
                            : DeleteSavedJobSection(jobs, job.Section, dataDir, "");
    } catch (const std::exception& error) {
        return Report(StoreErrorVerdict(error.what()), options.Output);
    }
    std::string text = "Deleted saved job " + Describe(job);
    if (removedTmp)
        text += " and its partial file " +
                Printable(JoinPath(dataDir, folder ? TmpPathOf(JoinPath(job.FileName, current))
                                                   : job.FileName + ".tmp"));
    if (shadowed > 0)
        text += ", with the " + std::to_string(shadowed) +
                (shadowed == 1 ? " line" : " lines") +
                " under later copies of its section in the job file";
    return Report(Verdict{kExitCompleted, {}, text}, options.Output);
}

// A saved job keeps the block size with which its blocks were recorded, as
// a loaded job does in the window.
std::optional<Verdict> BlockSizeConflict(const Options& options, const JobSummary& saved) {
    if (!options.BlockKb || *options.BlockKb == saved.BlockKb) return std::nullopt;
    return RefusedVerdict(Describe(saved.Job) + " was recorded in blocks of " +
                          std::to_string(saved.BlockKb) +
                          " KBytes; --block-size=" + std::to_string(*options.BlockKb) +
                          " would discard its recorded blocks. Leave --block-size out to resume "
                          "it, or delete it first (tavrel-copy --delete " +
                          saved.Job.Section + ") to start afresh");
}

void SayResumed(const Options& options, const JobSummary& saved, const std::string& dataDir) {
    if (options.Output == OutputMode::Quiet) return;
    PrintError("resuming saved job " + Describe(saved.Job) + ", " + RecordedPercent(saved) +
               " recorded, in " + Printable(dataDir));
}

// The checksum that --checksum-file gives for the file: its line for the
// file's name. A file that does not give one refuses the job.
std::optional<Verdict> ReadGivenSumFile(const Options& options, const std::string& fileName,
                                        std::optional<JobDigest>& digest) {
    const std::string path = FullPath(options.ChecksumFile);
    const std::string problem = StoredPathProblem(path, "The path of the checksum file");
    if (!problem.empty()) return RefusedVerdict(problem);
    // A file named for the file (NAME.sha256) may hold the checksum alone.
    const SumFileRead read = ReadSumFile(path, fileName, true);
    switch (read.What) {
        case SumFileRead::Status::Listed:
            digest = read.Digest;
            return std::nullopt;
        case SumFileRead::Status::Missing:
            return RefusedVerdict("The checksum file " + Printable(path) + " does not exist");
        case SumFileRead::Status::NotListed:
            return RefusedVerdict("The checksum file " + Printable(path) +
                                  " lists no SHA-256 or SHA-512 checksum for \"" +
                                  Printable(fileName) + "\"");
        case SumFileRead::Status::Skipped:
        case SumFileRead::Status::Unreadable:
            break;
    }
    return RefusedVerdict(Printable(read.Note));
}

// The size Go will take for the job: that of the first source that opens
// with a size other than 0; -1 when none does.
int64_t SourcesSize(const std::vector<std::string>& sources) {
    FileLayer& files = DefaultFileLayer();
    for (const std::string& source : sources) {
        int64_t size = 0;
        const int fd = files.OpenSource(source, size);
        if (fd < 0) continue;
        files.CloseSource(fd);
        if (size != 0) return size;
    }
    return -1;
}

// Go would erase a saved job whose size is not the sources' size and start
// afresh: that is for the user to ask, with --delete. Go itself refuses too
// (the sources may change in between); this says it before "resuming".
std::optional<Verdict> SizeConflict(const JobSummary& saved,
                                    const std::vector<std::string>& sources) {
    if (saved.Size < 0 && !saved.SizeImpossible) return std::nullopt;  // no size saved
    const int64_t size = SourcesSize(sources);
    if (size < 0 || size == saved.Size) return std::nullopt;
    StartResult refused;
    refused.Outcome = StartOutcome::Refused;
    refused.Section = saved.Job.Section;
    refused.SavedJobKept = true;
    refused.Reason = "The saved job " + saved.Job.Section + " is for a file of " +
                     (saved.SizeImpossible ? std::string("a size no file can have")
                                           : std::to_string(saved.Size) + " bytes") +
                     ", but the sources hold " + std::to_string(size) + " bytes.";
    return StartVerdict(refused);
}

// How long the first source may take to say whether it is a folder.
constexpr auto kKindWait = std::chrono::seconds(30);

// The folder rows as the job keeps them: without a trailing "/".
std::vector<std::string> FolderRows(std::vector<std::string> rows) {
    for (std::string& row : rows)
        while (row.size() > 1 && row.back() == '/') row.pop_back();
    return rows;
}

// Sources that are all folders make a folder run; files and folders
// together are refused. Rows that do not answer (or do not exist) count
// for neither; once one row has answered, the others get only a moment, so
// that a share that hangs does not hold the run.
struct SourceKinds {
    bool Folders = false;
    std::optional<Verdict> Refused;
};

// What was under way when the rows did not answer: the rows, for a person.
std::string RowList(const std::vector<std::string>& sources) {
    std::string rows;
    for (const std::string& source : sources)
        rows += (rows.empty() ? "" : ", ") + Printable(source);
    return rows;
}

SourceKinds KindsOf(const std::vector<std::string>& sources, StopSignals& signals) {
    // A path that answered that it is missing is -2 here, so that -1 is a
    // row that did not answer at all. A stop ends the wait at once.
    const std::vector<int> kinds = FolderKindsWithin(
        sources, kKindWait, kOthersAfterFirst,
        [](const std::string& path) {
            const int kind = FolderKindOf(path);
            return kind < 0 ? -2 : kind;
        },
        [&signals] { return signals.Count() != 0; });
    SourceKinds result;
    const bool noneAnswered =
        std::all_of(kinds.begin(), kinds.end(), [](int kind) { return kind == -1; });
    if (signals.Count() != 0) {
        const std::string text =
            noneAnswered ? "Stopped before the start: no row answered (" + RowList(sources) +
                               "; their shares may hang). Nothing was copied"
                         : "Stopped before the start. Nothing was copied";
        result.Refused = Verdict{kExitIncomplete, {"end stopped-at-start " + OneLine(text)},
                                 OneLine(text)};
        return result;
    }
    if (noneAnswered) {
        result.Refused = RefusedVerdict(
            "No row answered within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kKindWait).count()) +
            " seconds (" + RowList(sources) +
            "; their shares may hang). Nothing was copied; run the command again when they "
            "answer");
        return result;
    }
    std::string files, folders;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (kinds[i] < 0) continue;
        std::string& list = kinds[i] == 1 ? folders : files;
        list += (list.empty() ? "" : ", ") + Printable(sources[i]);
    }
    if (!files.empty() && !folders.empty()) {
        result.Refused = RefusedVerdict(
            "The sources mix files and folders (files: " + files + "; folders: " + folders +
            "). Give only files, for one file, or only folders, for a whole folder");
    }
    result.Folders = files.empty() && !folders.empty();
    return result;
}

int CopyFolder(JobFile& jobs, const Options& options, const std::string& dataDir,
               StopSignals& signals, FolderJobRun job, std::optional<JobRef> saved) {
    if (options.Digest || !options.ChecksumFile.empty())
        return Report(RefusedVerdict("--sha256, --sha512 and --checksum-file are for one file; "
                                     "a folder's checksums come from the SHA256SUMS files in it"),
                      options.Output);
    job.DataDir = dataDir;
    job.Jobs = &jobs;
    const FileNames names = FileNames::In(dataDir);
    if (!saved) {
        // The same folder's saved job is the one to go on with.
        const std::string name = FolderNameOf(job.Rows.front());
        std::vector<JobRef> named;
        if (!name.empty())
            for (const JobRef& other : JobsNamed(jobs, name, names))
                if (IsFolderJob(jobs, other.Section)) named.push_back(other);
        if (named.size() > 1) {
            std::string sections;
            for (const JobRef& other : named)
                sections += (sections.empty() ? "" : ", ") + other.Section;
            return Report(RefusedVerdict("Several saved jobs are for the folder \"" +
                                         Printable(name) + "\": " + sections +
                                         "; resume one with --resume or delete the others "
                                         "with --delete"),
                          options.Output);
        }
        if (named.size() == 1) saved = named.front();
    }
    if (saved) {
        const JobSummary summary = SummarizeJob(jobs, *saved);
        if (auto conflict = BlockSizeConflict(options, summary))
            return Report(*conflict, options.Output);
        job.Section = saved->Section;
        job.BlockKb = summary.BlockKb;
        job.PauseMs = options.PauseMs.value_or(summary.PauseMs);
        job.Compare = options.Compare || summary.Compare;
        job.Resumed = true;
        if (options.Output != OutputMode::Quiet) {
            const FolderCounts counts = ReadFolderCounts(jobs, saved->Section);
            PrintError("resuming saved job " + Describe(*saved) + ", " +
                       std::to_string(counts.Done) + " of " + std::to_string(counts.Files) +
                       " files done, in " + Printable(dataDir));
        }
    } else {
        try {
            job.Section = ChooseCurrentJob(jobs);
        } catch (const std::exception& error) {
            return Report(StoreErrorVerdict(error.what()), options.Output);
        }
        job.BlockKb = options.BlockKb.value_or(kDefaultBlockKb);
        job.PauseMs = options.PauseMs.value_or(kDefaultPauseMs);
        job.Compare = options.Compare;
    }
    return RunFolderJob(job, options.Output, signals);
}

// How long a quit waits for a mount under way to be given up, so that its
// server is not left waiting for an answer that never comes.
constexpr auto kMountGiveUpWait = std::chrono::seconds(5);

// The sources as paths: a share's address becomes the path of the desktop's
// mount of it, mounted first when need be. A stop signal meanwhile (at a
// login question too) gives the mount up; a second one quits, and a quit
// gives up the mount under way before the process ends.
std::optional<Verdict> ResolveSources(const Options& options, StopSignals& signals,
                                      std::vector<std::string>& sources) {
    signals.OnSignal([] { AbandonPendingMounts(); });
    signals.SetStarting(true);
    const uint64_t ticket = RegisterQuitRelease([] { EndPendingMounts(kMountGiveUpWait); });
    std::optional<Verdict> refused;
    for (const std::string& source : options.Sources) {
        if (signals.Count() > 0) break;
        const SourceAddress address = ResolveCommandLineSource(source);
        if (!address.Problem.empty() && address.Down && signals.Count() == 0) {
            // A share that cannot be reached now is a source that is down:
            // kept by its address, its worker keeps trying it.
            if (options.Output != OutputMode::Quiet)
                PrintError("note: source " + std::to_string(sources.size() + 1) +
                           " is down: " + Printable(address.Problem) +
                           "; it is tried again during the run while the others copy");
            sources.push_back(source);
            continue;
        }
        if (!address.Problem.empty()) {
            refused = RefusedVerdict(address.Problem);
            break;
        }
        sources.push_back(address.WasAddress ? address.Path : FullPath(address.Path));
    }
    UnregisterQuitRelease(ticket);
    signals.SetStarting(false);
    signals.OnSignal(nullptr);
    if (signals.Count() > 0 && !refused)
        refused = RefusedVerdict("Stopped before the copy began; nothing was written");
    return refused;
}

int CopyOrResume(JobFile& jobs, const Options& options, const std::string& dataDir,
                 StopSignals& signals) {
    JobRun job;
    job.DataDir = dataDir;
    job.Jobs = &jobs;
    std::optional<JobSummary> saved;
    // On a folder that ignores case, "disk.img" and "DISK.IMG" are one file.
    const FileNames names = FileNames::In(dataDir);
    if (options.What == Action::Resume) {
        const JobLookup lookup = FindSavedJob(jobs, options.Job, names);
        if (!lookup.Problem.empty()) return Report(RefusedVerdict(lookup.Problem), options.Output);
        if (IsFolderJob(jobs, lookup.Found.front().Section)) {
            FolderJobRun folder;
            folder.Rows = LoadSavedJob(jobs, lookup.Found.front().Section).Sources;
            return CopyFolder(jobs, options, dataDir, signals, std::move(folder),
                              lookup.Found.front());
        }
        saved = SummarizeJob(jobs, lookup.Found.front());
        job.Sources = saved->Sources;
    } else {
        if (auto refused = ResolveSources(options, signals, job.Sources))
            return Report(*refused, options.Output);
        const SourceKinds kinds = KindsOf(job.Sources, signals);
        if (kinds.Refused) return Report(*kinds.Refused, options.Output);
        if (kinds.Folders) {
            FolderJobRun folder;
            folder.Rows = FolderRows(job.Sources);
            return CopyFolder(jobs, options, dataDir, signals, std::move(folder), std::nullopt);
        }
        // A new process has no current job: the saved job for this file name
        // is the one that Go would resume, and the only one it may use.
        const std::string fileName = FileNamePart(job.Sources.front());
        std::vector<JobRef> named;
        if (!fileName.empty())
            for (const JobRef& other : JobsNamed(jobs, fileName, names))
                if (!IsFolderJob(jobs, other.Section)) named.push_back(other);
        if (named.size() > 1) {
            std::string sections;
            for (const JobRef& other : named)
                sections += (sections.empty() ? "" : ", ") + other.Section;
            return Report(RefusedVerdict("Several saved jobs have the file name \"" +
                                         Printable(fileName) + "\": " + sections +
                                         "; resume one with --resume or delete the others "
                                         "with --delete"),
                          options.Output);
        }
        if (named.size() == 1) saved = SummarizeJob(jobs, named.front());
    }

    job.Digest = options.Digest;
    job.TakeChangedSumFile = options.TakeNewChecksum;
    if (!options.ChecksumFile.empty() && !job.Sources.empty()) {
        if (auto refused = ReadGivenSumFile(options, FileNamePart(job.Sources.front()), job.Digest))
            return Report(*refused, options.Output);
    }
    if (saved) {
        if (auto conflict = BlockSizeConflict(options, *saved))
            return Report(*conflict, options.Output);
        job.Section = saved->Job.Section;
        job.BlockKb = saved->BlockKb;
        job.PauseMs = options.PauseMs.value_or(saved->PauseMs);
        if (auto conflict = SizeConflict(*saved, job.Sources))
            return Report(*conflict, options.Output);
        job.Compare = options.Compare || saved->Compare;
        job.Resumed = true;
        SayResumed(options, *saved, dataDir);
    } else {
        try {
            job.Section = ChooseCurrentJob(jobs);
        } catch (const std::exception& error) {
            return Report(StoreErrorVerdict(error.what()), options.Output);
        }
        job.BlockKb = options.BlockKb.value_or(kDefaultBlockKb);
        job.PauseMs = options.PauseMs.value_or(kDefaultPauseMs);
        job.Compare = options.Compare;
    }
    return RunJob(job, options.Output, signals);
}

int RecheckSavedJob(JobFile& jobs, const Options& options, const std::string& dataDir,
                    StopSignals& signals) {
    const JobLookup lookup = FindSavedJob(jobs, options.Job);
    if (!lookup.Problem.empty()) return Report(RefusedVerdict(lookup.Problem), options.Output);
    std::atomic<bool> stop{false};
    signals.OnSignal([&stop] { stop.store(true); });
    // A second signal quits at once: nothing is dropped before every read is in.
    signals.SetQuitText(
        "tavrel-copy: quit at once; the check is stopped and no record is dropped\n");
    signals.SetStarting(true);
    RecheckInput input;
    input.Jobs = &jobs;
    input.Section = lookup.Found.front().Section;
    input.DataDir = dataDir;
    input.Stop = &stop;
    RecheckResult result;
    try {
        result = RecheckJob(input);
    } catch (const std::exception& error) {
        signals.SetStarting(false);
        signals.OnSignal(nullptr);
        return Report(StoreErrorVerdict(error.what()), options.Output);
    }
    signals.SetStarting(false);
    signals.OnSignal(nullptr);
    return Report(RecheckVerdict(result, ReadJobDigest(jobs, input.Section)), options.Output);
}

int RunCommandWith(const Options& options, std::optional<StopSignals>& signals) {
    const DataFolderChoice folder = ChooseFolder(options);
    if (folder.Problem) return Report(*folder.Problem, options.Output);
    // Never released while a worker may still use it: a quit closes it (no
    // later write) and ends the process without destroying it.
    auto jobs = std::make_unique<JobFile>(JoinPath(folder.Path, "tavrel.ini"));

    // --list only reads: every read sees a whole file (writes replace it or
    // append whole lines), so it runs beside a program that holds the lock.
    if (options.What == Action::List) return ListJobs(*jobs);

    DataFolderLock lock;
    if (auto refused = LockFolder(lock, folder.Path)) return Report(*refused, options.Output);
    // A quit closes the job file before it lets go of the folder (releases
    // run newest first).
    const uint64_t closeTicket = RegisterQuitRelease([&jobs] { jobs->Close(); });
    struct Unregister {
        uint64_t Ticket;
        ~Unregister() { UnregisterQuitRelease(Ticket); }
    } const unregister{closeTicket};
    if (options.What == Action::Delete) return DeleteJob(*jobs, options, folder.Path);
    if (options.What == Action::Recheck)
        return RecheckSavedJob(*jobs, options, folder.Path, *signals);
    return CopyOrResume(*jobs, options, folder.Path, *signals);
}

}  // namespace

int RunCommand(const Options& options) {
    const bool runs = options.What == Action::Copy || options.What == Action::Resume ||
                      options.What == Action::Recheck;
    // Before any other thread exists: the workers inherit the blocked signals.
    std::optional<StopSignals> signals;
    if (runs) signals.emplace();
    const int code = RunCommandWith(options, signals);
    // A signal that ends the process came while the run ended by itself.
    if (signals && signals->EndSignal() != 0) signals->EndProcess(code);
    return code;
}

}  // namespace tavrel::cli
