// The window's side of a folder run: when Go finds that the rows are
// folders, the folder's files are copied one after another, each by an
// ordinary run that the monitor's ticks drive, with the whole folder's
// figures in the status bar and "file 3 of 41: name" in the caption. The
// window hands over to it at Go, on every tick, at Cancel and at a close.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "EndRun.h"
#include "FolderRun.h"
#include "SourceRow.h"

class QTimer;

namespace tavrel {

class JobFile;
class FolderRunHost;
struct RunState;
struct SavedJob;

class FolderRunView : public FolderFileObserver {
public:
    // Go, when the rows are folders (or mix files and folders, which is
    // refused with a box). False when the rows are files: today's Go takes
    // them. A folder run that starts is handed to the window.
    static bool TakeGo(FolderRunHost& host);

    // One tick of the monitor. True once the folder run has ended: the
    // window is idle again and ShowEnd says what became of every file.
    // A file's run is ended as soon as it can end, not at the next 500 ms
    // tick (a folder of small files would wait a tick for each), with the
    // time it really took since the tick before.
    bool Tick();
    void ShowEnd();
    // Cancel: the current file stops, no further file starts.
    void Stop() { folder_.Stop(); }
    // For a close: the current file's run has stopped (ActiveWorkers is 0);
    // it is ended and no further file starts.
    EndResult EndForClose();
    const std::string& Section() const { return section_; }

    void FileStarted(size_t number, size_t count, const std::string& relPath) override;
    void FileEnded(const FolderFileReport& report) override;

    explicit FolderRunView(FolderRunHost& host);
    ~FolderRunView() override;

private:
    bool Begin(FolderInput input, std::vector<SourceRow> rows);
    // Starts the next file that needs copying; false when none is left.
    bool StartNext();
    void ShowStatus();
    // Between ticks: a file's run that can end gets its last tick now.
    void PollEnd();
    // Back to idle, once no file's run is under way.
    void Finish();

    FolderRunHost& host_;
    RunState& run_;
    FolderRun folder_;
    std::string section_;
    std::vector<SourceRow> rows_;  // each row's reports; Path is set per file
    std::vector<std::string> notes_;
    std::string error_;     // a failure of the job file that ended the run
    std::string lastPath_;  // the file whose run is (or was last) under way
    bool cancelled_ = false;
    bool ended_ = false;
    QTimer* endPoll_ = nullptr;  // the window's child: it may fire as this view goes
    QElapsedTimer sinceTick_;
    uint64_t nextTickMs_ = 500;
};

// The section a single file's Go records into: the current job, unless that
// is a folder run's saved job (which only its folder may go on with).
std::string FileRunSection(JobFile& jobs, const std::string& current);

// The saved jobs list's text for a job: a folder run shows its folder's
// name and how many of its files are done.
QString SavedJobCaption(JobFile& jobs, const SavedJob& job);

// Deletes a saved job, a folder run's with the partial file it left.
void DeleteSavedJobOrFolder(JobFile& jobs, int number, const std::string& dataDir,
                            const std::string& busyFileName);

}  // namespace tavrel
