// A folder run: the files under the same folder on several shares, copied
// one after another, each by an ordinary single-file run (StartRun, the
// monitor's ticks, EndRun) from the same relative path under every row that
// holds it. Front ends drive it as they drive a single run:
//
//   folder.Begin(input)
//   while (folder.StartNextFile(run, makeRow, observer)) {
//       tick the run (RunTick) until it ends;  on a cancel: folder.Stop()
//       folder.EndFile(run);
//   }
//   folder.Reports()   // what became of every file
//
// The folder's saved job is one "Job_<n>" section (FolderJob.h); the file
// being copied records its blocks in the folder's file section, so a run
// that was cancelled or killed goes on inside that file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndRun.h"
#include "FileNameCase.h"
#include "FolderPlan.h"
#include "FolderTree.h"
#include "RunStatus.h"
#include "SourceRow.h"
#include "StartRun.h"

namespace tavrel {

struct RunState;
class FileLayer;
class JobFile;

struct FolderInput {
    std::vector<std::string> Rows;  // the folder on each share, in list order
    int32_t PauseSetting = 5000;
    int32_t BlockSizeSetting = 1024;
    JobFile* Jobs = nullptr;
    std::string JobSection;  // the folder's saved job, "Job_<n>"
    std::string DataDir;
    bool Compare = false;
    // How long a share may take to list its folder (or give a sum file).
    std::chrono::milliseconds ListWait{std::chrono::seconds(60)};
    // Once one row has listed its folder, another whose listing has taken
    // no step for this long is left out: its share hangs.
    std::chrono::milliseconds ListStall{std::chrono::seconds(5)};
    // Lists one row's folder; tests give one that hangs. None: ListFolderTree,
    // which leaves the data folder out.
    FolderLister Lister;
};

enum class FolderFileFate {
    Copied,     // copied now (Verified says whether against a checksum)
    Skipped,    // an earlier run of the folder completed it; not read
    // At its place with the size and time of its sources (or their
    // checksum: Verified) before this folder's job began; not read.
    AlreadyThere,
    NotCopied,  // Why says why
    Pending,    // not reached: the run was stopped first
};

struct FolderFileReport {
    std::string RelPath;
    int64_t Size = 0;
    FolderFileFate Fate = FolderFileFate::Pending;
    bool Verified = false;
    std::string Why;  // for NotCopied, a sentence
};

// What a front end shows as the files go by.
class FolderFileObserver {
public:
    virtual ~FolderFileObserver() = default;
    // "file 3 of 41: name": `number` counts from 1 over every file listed.
    virtual void FileStarted(size_t number, size_t count, const std::string& relPath) = 0;
    virtual void FileEnded(const FolderFileReport& report) = 0;
};

enum class FolderBeginOutcome { Refused, Started };

struct FolderBegin {
    FolderBeginOutcome Outcome = FolderBeginOutcome::Refused;
    std::string Reason;              // for Refused
    std::vector<std::string> Notes;  // rows not listed, entries skipped, each a sentence
    size_t FileCount = 0;
};

// Makes a source row for the file at `path`, which row `row` of the folder
// rows holds (the front end's reports for that row).
using FolderRowMaker = std::function<SourceRow(size_t row, const std::string& path)>;

class FolderRun {
public:
    // Lists the rows (bounded), plans the files, writes the folder's saved
    // job and makes the target folder with every sub-folder. Raises
    // EIniFileException when the job file cannot be written.
    FolderBegin Begin(FolderInput input);

    // Goes on to the next file that needs copying: files done earlier are
    // skipped, empty files made, files that cannot be copied reported; the
    // first that can starts a run on `run`. False when no file is left (or
    // after Stop): then the saved job is erased when every file is complete.
    // Raises EIniFileException when the job file cannot be written.
    bool StartNextFile(RunState& run, const FolderRowMaker& makeRow, StartObserver& observer,
                       FolderFileObserver& files);

    // Ends the current file's run (EndRun, once ActiveWorkers is 0) and
    // records what became of it. After Stop, an unfinished file keeps its
    // .tmp and records for the next run.
    EndResult EndFile(RunState& run, FolderFileObserver& files);

    // A cancel: no further file is started.
    void Stop() { stopped_ = true; }
    bool Stopped() const { return stopped_; }
    // What stopped the folder other than a cancel (the data folder or the
    // job file failing a file's run), or empty text.
    const std::string& StopError() const { return stopError_; }

    // The whole folder's figures: every file's bytes, the current one's so
    // far included. Call after RunTick.
    RunStatus Status(RunState& run) const;
    // The StartRun result of the current file (Digest, Notes).
    const StartResult& FileStart() const { return fileStart_; }
    const std::string& FolderName() const { return name_; }
    const std::string& TargetRoot() const { return root_; }
    const std::vector<FolderFileReport>& Reports() const { return reports_; }
    // What the end of the folder could not keep (the times and modes of
    // files made without a run, and of folders), each a sentence.
    const std::vector<std::string>& EndNotes() const { return endNotes_; }
    // Every file copied, skipped or already there.
    bool AllComplete() const;
    // Bytes read from the sources by the files of this run.
    int64_t SessionBytes(RunState& run) const;

    // Whether the row is asked for the next file: no call of an earlier
    // file on it is still out (a share that hangs is not waited for again).
    bool RowAnswering(size_t row) const {
        return row < callsOut_.size() && callsOut_[row]->load() == 0;
    }

private:
    void Report(size_t index, FolderFileFate fate, std::string why, FolderFileObserver& files,
                bool verified = false);
    // A file that a run renamed into place before it was cut off, its
    // records still in the file section.
    bool RenamedBeforeTheCut(FileLayer& layer, const FolderFile& file,
                             const std::string& finalPath);
    // Drops the file section and the .tmp of a file that is not going on.
    void DropFileRecords(const std::string& relPath);
    void WriteCounts();
    // The rows to read a file from: a row still inside a call of an earlier
    // file (its share hangs) is left out until that call comes back, unless
    // every row that holds the file is.
    std::vector<size_t> RowsAnswering(const std::vector<size_t>& holding) const;

    FolderInput input_;
    // Each row's calls that have not come back, across the files.
    std::vector<std::shared_ptr<std::atomic<int>>> callsOut_;
    // Each row's bytes delivered in this run, across the files.
    std::vector<std::shared_ptr<std::atomic<int64_t>>> rowRead_;
    FolderPlan plan_;
    FileNames names_;
    std::string name_;  // the folder's name
    std::string root_;  // DataDir/name
    std::string fileSection_;
    std::vector<FolderFileReport> reports_;
    std::vector<std::string> endNotes_;
    std::vector<size_t> order_;      // the files in the order they are gone through
    size_t next_ = 0;                // in order_
    std::optional<size_t> current_;  // the file whose run is under way
    StartResult fileStart_;
    // At the end of a run that did not complete the folder: the counts of the
    // saved job, or no saved job when it holds nothing to go on with.
    void SaveOrDropJob();

    bool madeSection_ = false;  // the job's section did not exist before this run
    bool stopped_ = false;
    std::string stopError_;
    bool ended_ = false;
    // The figures of the files before the current one.
    int64_t totalBytes_ = 0;
    int64_t doneBytes_ = 0;
    int64_t resumedBytes_ = 0;
    int64_t sessionBytes_ = 0;
    uint64_t elapsedMs_ = 0;
};

// Deletes a folder's saved job: its two sections, and the .tmp of the file
// it left under way ("fcur"), also when that file's records are gone, but
// not when another saved job of the same folder has that file under way or
// when the run copied a file of that name. Returns whether
// a .tmp was removed. Raises EIniFileException when the job file cannot be
// written.
bool DeleteFolderJob(JobFile& jobs, const std::string& section, const std::string& dataDir);

// The folder's name as the target takes it: the last part of the first
// row's path, trailing "/" dropped. Empty when it has none.
std::string FolderNameOf(const std::string& rowPath);

}  // namespace tavrel
