#include "FolderRun.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "FileLayer.h"
#include "FolderJob.h"
#include "FolderTimes.h"
#include "InFlightReads.h"
#include "JobFile.h"
#include "JobHeader.h"
#include "PathParts.h"
#include "RunState.h"
#include "SavedJobs.h"
#include "TargetTree.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The checksums of no bytes at all.
bool DigestOfNothing(const JobDigest& digest) {
    if (digest.Kind == DigestKind::Sha256)
        return digest.Hex == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    return digest.Hex ==
           "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
           "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
}

std::string StartRefusal(const StartResult& start) {
    switch (start.Outcome) {
        case StartOutcome::SizesDiffer:
            return "The sources hold it in different sizes.";
        case StartOutcome::NoSize:
            return start.Reason.empty() ? "None of its sources could be opened." : start.Reason;
        default:
            return start.Reason.empty() ? "Go refused it." : start.Reason;
    }
}

// Whether another saved folder job of the same folder has the same file
// under way: then that .tmp is its too.
bool TmpOfAnotherJob(JobFile& jobs, const std::string& section, const std::string& name,
                     const std::string& current, const FileNames& names) {
    std::string folded = section;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const std::string& other : jobs.ReadSections()) {
        if (other == folded || JobSectionNumber(other) < 0 || !IsFolderJob(jobs, other)) continue;
        if (names.Same(jobs.ReadString(other, "fname", ""), name) &&
            CurrentFolderFile(jobs, other) == current)
            return true;
    }
    return false;
}

}  // namespace

std::string FolderNameOf(const std::string& rowPath) {
    std::string path = rowPath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path == "/" ? std::string() : FileNamePart(path);
}

bool DeleteFolderJob(JobFile& jobs, const std::string& section, const std::string& dataDir) {
    const std::string name = jobs.ReadString(section, "fname", "");
    const std::string current = CurrentFolderFile(jobs, section);
    bool removed = false;
    // The .tmp of the file under way goes also when its records are gone (a
    // damaged or hand-edited job file): nothing else would ever remove it,
    // and it would be in the way of every later run.
    if (!current.empty() && TargetNameProblem(name).empty() && name != "." && name != ".." &&
        !TmpOfAnotherJob(jobs, section, name, current, FileNames::In(dataDir)) &&
        !FolderFileDone(jobs, section, current + ".tmp")) {
        const std::string root = JoinPath(dataDir, name);
        if (TargetKind(root, TmpPathOf(current)) == PathKind::RegularFile)
            removed = ::unlink(JoinPath(root, TmpPathOf(current)).c_str()) == 0;
    }
    EraseFolderJob(jobs, section);
    return removed;
}

FolderBegin FolderRun::Begin(FolderInput input) {
    input_ = std::move(input);
    FolderBegin begin;
    if (input_.Rows.empty()) {
        begin.Reason = "No source folder is given.";
        return begin;
    }
    if (!BlockSizeUsable(input_.BlockSizeSetting)) {
        begin.Reason = "The read block size must be between " + std::to_string(kMinBlockSizeKb) +
                       " and " + std::to_string(kMaxBlockSizeKb) + " KBytes.";
        return begin;
    }
    if (input_.PauseSetting < 0) {
        begin.Reason = "The pause after a read error must not be negative.";
        return begin;
    }
    for (size_t i = 0; i < input_.Rows.size(); ++i) {
        begin.Reason =
            StoredPathProblem(input_.Rows[i], "The path of source " + std::to_string(i + 1));
        if (!begin.Reason.empty()) return begin;
    }
    name_ = FolderNameOf(input_.Rows.front());
    if (name_.empty() || name_ == "." || name_ == "..") {
        begin.Reason = "The folder " + Quoted(input_.Rows.front()) +
                       " has no name that a folder in the data folder could take.";
        return begin;
    }
    begin.Reason = TargetNameProblem(name_);
    if (!begin.Reason.empty()) return begin;

    JobFile& jobs = *input_.Jobs;
    const std::string& section = input_.JobSection;
    names_ = FileNames::In(input_.DataDir);
    // The tree goes beside the job file; the data folder's lock is the one
    // other name there that a run must leave alone.
    if (names_.Same(name_, "tavrel.lock")) {
        begin.Reason = "The folder " + Quoted(input_.Rows.front()) +
                       " has the name of the data folder's lock file \"tavrel.lock\". List a "
                       "link to it under another name, or rename it.";
        return begin;
    }
    if (jobs.SectionExists(section)) {
        if (!IsFolderJob(jobs, section)) {
            begin.Reason = "The saved job " + section + " is for a file, not a folder.";
            return begin;
        }
        if (!names_.Same(jobs.ReadString(section, "fname", ""), name_)) {
            begin.Reason = "The saved job " + section + " is for the folder " +
                           Quoted(jobs.ReadString(section, "fname", "")) + ", not " +
                           Quoted(name_) + ".";
            return begin;
        }
    }
    jobs.CheckWritable();

    if (!input_.Lister) {
        input_.Lister = [dataFolder = FolderIdOf(input_.DataDir)](const std::string& root,
                                                                  ListProgress* progress) {
            return ListFolderTree(root, progress, dataFolder);
        };
    }
    const std::vector<FolderListing> listings =
        ListFoldersWithin(input_.Rows, input_.ListWait, input_.ListStall, input_.Lister);
    plan_ = PlanFolder(input_.Rows, listings, names_.IgnoresCase());
    if (!plan_.Problem.empty()) {
        begin.Reason = plan_.Problem;
        return begin;
    }
    FindTreeChecksums(plan_, input_.Rows[plan_.ListedRow], input_.ListWait);

    root_ = JoinPath(input_.DataDir, name_);
    if (std::string problem = MakeTargetFolders(input_.DataDir, name_); !problem.empty()) {
        begin.Reason = problem;
        return begin;
    }
    OpenUpFolders(root_, plan_.FolderStamps);
    // Empty folders are made too; a folder that cannot be made shows at its files.
    for (const std::string& folder : plan_.Folders)
        if (std::string problem = MakeTargetFolders(root_, folder); !problem.empty())
            plan_.Notes.push_back(problem);

    // Said before the writes below drop them.
    std::vector<std::string> duplicates;
    for (const std::string& own : {section, FolderFileSection(section)})
        if (std::string note = DuplicateSectionNote(jobs, own); !note.empty())
            duplicates.push_back(std::move(note));

    madeSection_ = !jobs.SectionExists(section);
    FolderHeader header;
    header.Name = name_;
    header.Rows = input_.Rows;
    header.PauseMs = input_.PauseSetting;
    header.BlockKb = input_.BlockSizeSetting;
    header.Compare = input_.Compare;
    WriteFolderHeader(jobs, section, header);
    fileSection_ = FolderFileSection(section);
    callsOut_.clear();
    rowRead_.clear();
    for (size_t i = 0; i < input_.Rows.size(); ++i) {
        callsOut_.push_back(std::make_shared<std::atomic<int>>(0));
        rowRead_.push_back(std::make_shared<std::atomic<int64_t>>(0));
    }

    // The file that an earlier run left under way goes first: a file before
    // it that now starts must not cost it its records.
    order_.clear();
    const std::string current = CurrentFolderFile(jobs, section);
    for (size_t i = 0; i < plan_.Files.size(); ++i)
        if (plan_.Files[i].RelPath == current) order_.push_back(i);
    for (size_t i = 0; i < plan_.Files.size(); ++i)
        if (plan_.Files[i].RelPath != current) order_.push_back(i);

    reports_.clear();
    for (const FolderFile& file : plan_.Files) {
        FolderFileReport report;
        report.RelPath = file.RelPath;
        report.Size = file.Size;
        reports_.push_back(report);
        totalBytes_ += file.Size;
    }
    WriteFolderCounts(jobs, section, static_cast<int64_t>(reports_.size()),
                      ReadFolderCounts(jobs, section).Done);
    begin.Outcome = FolderBeginOutcome::Started;
    begin.Notes = std::move(duplicates);
    begin.Notes.insert(begin.Notes.end(), plan_.Notes.begin(), plan_.Notes.end());
    begin.FileCount = plan_.Files.size();
    return begin;
}

void FolderRun::Report(size_t index, FolderFileFate fate, std::string why,
                       FolderFileObserver& files, bool verified) {
    FolderFileReport& report = reports_[index];
    report.Fate = fate;
    report.Why = std::move(why);
    report.Verified = verified;
    if (fate == FolderFileFate::Copied || fate == FolderFileFate::Skipped ||
        fate == FolderFileFate::AlreadyThere) {
        doneBytes_ += report.Size;
        MarkFolderFileDone(*input_.Jobs, input_.JobSection, report.RelPath, report.Size);
    }
    files.FileEnded(report);
}

bool FolderRun::RenamedBeforeTheCut(FileLayer& layer, const FolderFile& file,
                                    const std::string& finalPath) {
    JobFile& jobs = *input_.Jobs;
    const int64_t blockKb = jobs.ReadInteger(fileSection_, "cs2", 0);
    if (blockKb <= 0 || blockKb > kMaxBlockSizeKb) return false;
    return FinishedEarlier(layer, jobs, fileSection_, FileNamePart(file.RelPath), names_,
                           JobPaths{finalPath, TmpPathOf(finalPath)}, file.Size,
                           static_cast<uint32_t>(blockKb) << 10);
}

void FolderRun::DropFileRecords(const std::string& relPath) {
    JobFile& jobs = *input_.Jobs;
    if (jobs.SectionExists(fileSection_) && CurrentFolderFile(jobs, input_.JobSection) == relPath) {
        // The .tmp first: a section without its .tmp only costs a new copy,
        // a .tmp without its section would be in the way of every later run.
        const std::string tmpRel = TmpPathOf(relPath);
        if (TargetKind(root_, tmpRel) == PathKind::RegularFile)
            ::unlink(JoinPath(root_, tmpRel).c_str());
        jobs.EraseSection(fileSection_);
    }
    SetCurrentFolderFile(jobs, input_.JobSection, "");
}

bool FolderRun::StartNextFile(RunState& run, const FolderRowMaker& makeRow, StartObserver& observer,
                              FolderFileObserver& files) {
    if (stopped_ || ended_ || current_) return false;
    JobFile& jobs = *input_.Jobs;
    const std::string& section = input_.JobSection;
    FileLayer& layer = run.Files ? *run.Files : DefaultFileLayer();
    while (next_ < order_.size()) {
        const size_t index = order_[next_++];
        const FolderFile& file = plan_.Files[index];
        if (!file.Refusal.empty()) {
            Report(index, FolderFileFate::NotCopied, file.Refusal, files);
            continue;
        }
        const std::string finalPath = JoinPath(root_, file.RelPath);
        const PathKind kind = TargetKind(root_, file.RelPath);
        const std::string current = CurrentFolderFile(jobs, section);
        const bool ownSection = current == file.RelPath && jobs.SectionExists(fileSection_);
        if (kind == PathKind::RegularFile && layer.FileSize(finalPath) == file.Size) {
            if (FolderFileDone(jobs, section, file.RelPath, file.Size)) {
                resumedBytes_ += file.Size;
                Report(index, FolderFileFate::Skipped, {}, files);
                continue;
            }
            // Renamed and its records erased, but killed before it was
            // marked done: the file it was copying is in place and no .tmp
            // is left.
            if (current == file.RelPath && !ownSection &&
                TargetKind(root_, TmpPathOf(file.RelPath)) == PathKind::Missing) {
                resumedBytes_ += file.Size;
                Report(index, FolderFileFate::Skipped, {}, files);
                SetCurrentFolderFile(jobs, section, "");
                continue;
            }
            // Renamed, and cut off (a kill, a power cut) before its records
            // were erased: every block recorded, no .tmp, the file in place.
            // It is done; nothing of it is read again.
            if (ownSection && RenamedBeforeTheCut(layer, file, finalPath)) {
                jobs.EraseSection(fileSection_);
                resumedBytes_ += file.Size;
                Report(index, FolderFileFate::Skipped, {}, files);
                SetCurrentFolderFile(jobs, section, "");
                continue;
            }
            // In place before this job (an earlier run of the same folder,
            // another copier): not read again, never replaced.
            if (bool verified = false;
                !ownSection && AlreadyThere(layer, finalPath, file, verified)) {
                resumedBytes_ += file.Size;
                Report(index, FolderFileFate::AlreadyThere, {}, files, verified);
                if (current == file.RelPath) SetCurrentFolderFile(jobs, section, "");
                continue;
            }
        }
        // Its own records and a file in place: a run renamed it and was cut
        // off before it erased the records; Go finds that out (FinishedEarlier).
        if (kind != PathKind::Missing && !(kind == PathKind::RegularFile && ownSection)) {
            Report(index, FolderFileFate::NotCopied,
                   "Something is in the way at " + Quoted(finalPath) +
                       " that this folder's run did not make; it is not replaced.",
                   files);
            continue;
        }
        // The file section belongs to one file at a time.
        if (!current.empty() && current != file.RelPath) DropFileRecords(current);

        if (file.Size == 0) {
            if (file.Digest && !DigestOfNothing(*file.Digest)) {
                Report(index, FolderFileFate::NotCopied,
                       "It is empty, but " + DescribeDigest(*file.Digest) +
                           " is not that of an empty file.",
                       files);
                continue;
            }
            // Named first, so that a kill right after the file is made
            // leaves it known as this run's.
            SetCurrentFolderFile(jobs, section, file.RelPath);
            if (const int err = MakeEmptyFile(root_, file.RelPath); err != 0) {
                SetCurrentFolderFile(jobs, section, "");
                Report(index, FolderFileFate::NotCopied,
                       "Cannot make " + Quoted(finalPath) + ": " + std::strerror(err) + ".", files);
                continue;
            }
            if (std::string note = KeepFileStamp(layer, finalPath, file); !note.empty())
                endNotes_.push_back(std::move(note));
            Report(index, FolderFileFate::Copied, {}, files, file.Digest.has_value());
            SetCurrentFolderFile(jobs, section, "");
            continue;
        }
        const std::string relDir = DirOf(file.RelPath);
        if (std::string problem = MakeTargetFolders(root_, relDir); !problem.empty()) {
            Report(index, FolderFileFate::NotCopied, problem, files);
            continue;
        }

        SetCurrentFolderFile(jobs, section, file.RelPath);
        StartInput start;
        const std::vector<size_t> rows = RowsAnswering(file.Rows);
        for (size_t r = 0; r < file.Rows.size(); ++r) {
            const size_t row = file.Rows[r];
            SourceRow source = makeRow(row, JoinPath(input_.Rows[row], file.RelPath));
            // Opened from the row's folder, as it was listed.
            source.Tree = TreeSpot{input_.Rows[row], file.RelPath, file.Size,
                                   r < file.RowLinks.size() ? file.RowLinks[r] : std::nullopt};
            if (std::find(rows.begin(), rows.end(), row) == rows.end()) {
                if (source.ReportState) source.ReportState(kStateNoReply);
                continue;
            }
            source.CallsOut = callsOut_[row];
            source.ReadTotal = rowRead_[row];
            start.Rows.push_back(std::move(source));
        }
        start.PauseSetting = input_.PauseSetting;
        start.BlockSizeSetting = input_.BlockSizeSetting;
        start.Jobs = &jobs;
        start.JobSection = fileSection_;
        start.DataDir = input_.DataDir;
        start.TargetFolder = JoinPath(root_, relDir);
        start.Digest = file.Digest;
        start.Compare = input_.Compare;
        files.FileStarted(index + 1, plan_.Files.size(), file.RelPath);
        fileStart_ = StartRun(run, std::move(start), observer);
        switch (fileStart_.Outcome) {
            case StartOutcome::Started:
                current_ = index;
                return true;
            case StartOutcome::FinishedEarlier:
                resumedBytes_ += file.Size;
                Report(index, FolderFileFate::Copied, {}, files);
                SetCurrentFolderFile(jobs, section, "");
                continue;
            default:
                // Go wrote nothing; records of an earlier run of this file
                // cannot go on either (the sources disagree with them).
                DropFileRecords(file.RelPath);
                Report(index, FolderFileFate::NotCopied, StartRefusal(fileStart_), files);
                continue;
        }
    }
    ended_ = true;
    // Last, once nothing is written into them any more.
    for (std::string& note : KeepFolderStamps(root_, plan_.FolderStamps))
        endNotes_.push_back(std::move(note));
    if (AllComplete()) {
        EraseFolderJob(jobs, section);
    } else {
        SaveOrDropJob();
    }
    return false;
}

void FolderRun::SaveOrDropJob() {
    JobFile& jobs = *input_.Jobs;
    const std::string& section = input_.JobSection;
    const FolderCounts counts = ReadFolderCounts(jobs, section);
    // A job this run began that copied nothing and has nothing under way
    // (every file already there, in the way or not copied, as on a second
    // Go on a complete folder) holds nothing to go on with: it would only
    // list as "name (1/8 files)".
    const bool copiedAny =
        std::any_of(reports_.begin(), reports_.end(), [](const FolderFileReport& report) {
            return report.Fate == FolderFileFate::Copied;
        });
    if (madeSection_ && !copiedAny && CurrentFolderFile(jobs, section).empty() &&
        !jobs.SectionExists(fileSection_)) {
        EraseFolderJob(jobs, section);
        return;
    }
    WriteFolderCounts(jobs, section, static_cast<int64_t>(reports_.size()), counts.Done);
}

std::vector<size_t> FolderRun::RowsAnswering(const std::vector<size_t>& holding) const {
    std::vector<size_t> rows;
    for (const size_t row : holding)
        if (callsOut_[row]->load() == 0) rows.push_back(row);
    return rows.empty() ? holding : rows;
}

EndResult FolderRun::EndFile(RunState& run, FolderFileObserver& files) {
    const size_t index = current_.value_or(0);
    const int64_t resumed = run.ResumedBytes;
    sessionBytes_ += run.SessionBytes.load();
    elapsedMs_ += run.ElapsedMs;
    const EndResult end = EndRun(run);
    if (!current_) return end;
    current_.reset();
    const std::string& relPath = reports_[index].RelPath;
    JobFile& jobs = *input_.Jobs;
    switch (end.Outcome) {
        case EndOutcome::Complete:
            resumedBytes_ += resumed;
            Report(index, FolderFileFate::Copied, {}, files, end.Verified.has_value());
            SetCurrentFolderFile(jobs, input_.JobSection, "");
            break;
        case EndOutcome::Incomplete:
            if (!stopped_ && end.NoSourceLeft) {
                DropFileRecords(relPath);
                Report(index, FolderFileFate::NotCopied, end.RunError, files);
                break;
            }
            // Cancelled, or stopped by a failure that the next files would
            // meet too (the data folder, the job file): the file goes on at
            // the next run.
            if (!stopped_) stopError_ = end.RunError;
            stopped_ = true;
            reports_[index].Why = end.RunError;
            files.FileEnded(reports_[index]);
            break;
        case EndOutcome::ChecksumFailed:
        case EndOutcome::RenameFailed:
        case EndOutcome::TmpTooShort:
        case EndOutcome::NotStarted:
            DropFileRecords(relPath);
            Report(index, FolderFileFate::NotCopied,
                   end.Message.empty() ? end.RunError : end.Message, files);
            break;
    }
    if (stopped_) {
        ended_ = true;
        SaveOrDropJob();
    }
    return end;
}

RunStatus FolderRun::Status(RunState& run) const {
    int64_t done = doneBytes_;
    int64_t resumed = resumedBytes_;
    uint64_t elapsed = elapsedMs_;
    if (current_) {
        done += run.DoneBytes.load();
        resumed += run.ResumedBytes;
        elapsed += run.ElapsedMs;
    }
    return ComputeRunStatus(SessionBytes(run), done, resumed, std::max<int64_t>(1, totalBytes_),
                            std::max<uint64_t>(1, elapsed));
}

int64_t FolderRun::SessionBytes(RunState& run) const {
    return sessionBytes_ + (current_ ? run.SessionBytes.load() : 0);
}

bool FolderRun::AllComplete() const {
    return std::all_of(reports_.begin(), reports_.end(), [](const FolderFileReport& report) {
        return report.Fate == FolderFileFate::Copied || report.Fate == FolderFileFate::Skipped ||
               report.Fate == FolderFileFate::AlreadyThere;
    });
}

}  // namespace tavrel
