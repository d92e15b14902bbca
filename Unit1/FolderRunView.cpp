#include "FolderRunView.h"

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "CurrentJob.h"
#include "ErrorBox.h"
#include "FileNameCase.h"
#include "FolderEndBox.h"
#include "FolderJob.h"
#include "FolderTree.h"
#include "JobFile.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "RunTick.h"
#include "SavedJobs.h"
#include "SourceProbe.h"
#include "DesktopNotice.h"
#include "FolderRunHost.h"

namespace tavrel {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// Shows "Preprocess: " and the plan's progress of each file's Go at once:
// the window gets no chance to repaint until the tick returns.
class FileStartProgress : public StartObserver {
public:
    explicit FileStartProgress(FolderRunHost& host) : host_(host) {}
    void ShowStatus(const std::string& text) override {
        host_.ShowStatusText(2, Q(text));
        host_.RepaintStatus();
    }
    void ShowProgress(int) override {}  // the bar shows the whole folder

private:
    FolderRunHost& host_;
};

void Warn(QWidget* parent, const std::string& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(kAppTitle), Q(text), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("FolderRefusal"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The section a folder run of `name` records into: the saved job of that
// folder, else the current job when it is free, else a free one. Empty with
// `problem` set when several saved jobs are for the folder.
std::string FolderSection(JobFile& jobs, const std::string& current, const std::string& name,
                          const FileNames& names, std::string& problem) {
    std::vector<std::string> named;
    for (const SavedJob& job : ListSavedJobs(jobs)) {
        const std::string section = JobSectionName(job.Number);
        if (IsFolderJob(jobs, section) && names.Same(job.FileName, name)) named.push_back(section);
    }
    if (std::find(named.begin(), named.end(), current) != named.end()) return current;
    if (named.size() == 1) return named.front();
    if (named.size() > 1) {
        std::string sections;
        for (const std::string& section : named)
            sections += (sections.empty() ? "" : ", ") + section;
        problem = "Several saved jobs are for the folder " + Quoted(name) + ": " + sections +
                  ". Load the one to go on with, or delete the others.";
        return {};
    }
    return jobs.ReadSection(current).empty() ? current : ChooseCurrentJob(jobs);
}

// A box while the shares list their folders. It cannot be closed: the
// listing is bounded (FolderInput::ListWait) and ends on its own.
class ListingWaitDialog : public QDialog {
public:
    ListingWaitDialog(QWidget* parent, const std::atomic<bool>& done) : QDialog(parent) {
        setObjectName(QStringLiteral("ListingWait"));
        setWindowTitle(QString::fromLatin1(kAppTitle));
        setModal(true);
        auto* text = new QLabel(QStringLiteral("Listing the folders on the shares..."), this);
        auto* busy = new QProgressBar(this);
        busy->setRange(0, 0);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addWidget(busy);
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, &done] {
            if (done.load()) accept();
        });
        poll->start(50);
    }
    void reject() override {}
};

// FolderRun::Begin on a thread of its own, so that a share that is slow to
// list its folder does not freeze the window: a box shows after a moment.
// Nothing else touches the job file meanwhile (no run is under way, and the
// box is modal).
FolderBegin BeginOffThread(FolderRun& folder, FolderInput input, QWidget* parent) {
    std::atomic<bool> done{false};
    FolderBegin begin;
    std::exception_ptr error;
    std::thread lister([&] {
        try {
            begin = folder.Begin(std::move(input));
        } catch (...) {
            error = std::current_exception();
        }
        done.store(true);
    });
    for (int i = 0; i < 10 && !done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!done.load()) {
        ListingWaitDialog wait(parent, done);
        while (!done.load()) wait.exec();
    }
    lister.join();
    if (error) std::rethrow_exception(error);
    return begin;
}

}  // namespace

// How often the window looks whether a file's run can end between ticks.
constexpr int kEndPollMs = 10;

FolderRunView::FolderRunView(FolderRunHost& host)
    : host_(host), run_(host.Run()), endPoll_(new QTimer(&host.Window())) {
    endPoll_->setInterval(kEndPollMs);
    QObject::connect(endPoll_, &QTimer::timeout, &host_.Window(), [this] { PollEnd(); });
    sinceTick_.start();
}

FolderRunView::~FolderRunView() {
    endPoll_->stop();
    endPoll_->deleteLater();
}

void FolderRunView::PollEnd() {
    // Only while the monitor runs: a close stops it before it waits for the
    // workers, and no file may end or start behind its back.
    if (ended_ || run_.Paused || !host_.MonitorRunning() || host_.Phase() == RunPhase::Idle ||
        !RunCanEnd(run_))
        return;
    // The last tick of this file: the monitor's own handler, which may end
    // the folder run and this view with it.
    nextTickMs_ = std::max<uint64_t>(1, static_cast<uint64_t>(sinceTick_.elapsed()));
    host_.StartMonitor();  // the next file's ticks count from now
    host_.TickNow();
}

bool FolderRunView::TakeGo(FolderRunHost& host) {
    JobFile& jobs = host.JobStore();
    const std::vector<std::string> paths = host.RowPaths();
    // A row that does not answer in time counts as neither; a loaded folder
    // job whose shares are all away right now is still a folder run. Once a
    // row has answered, the others get only a moment: a share that hangs
    // would otherwise hold Go twice over, here and at the sources' probe.
    const std::vector<int> kinds = FolderKindsWithin(paths, kProbeWait);
    std::string files, folders;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (kinds[i] < 0) continue;
        std::string& list = kinds[i] == 1 ? folders : files;
        list += (list.empty() ? "" : ", ") + Quoted(paths[i]);
    }
    if (!files.empty() && !folders.empty()) {
        Warn(&host.Window(), "The sources mix files and folders (files: " + files + "; folders: " + folders +
                        "). Give only files, for one file, or only folders, for a "
                        "whole folder.");
        return true;
    }
    if (!files.empty()) return false;
    if (folders.empty()) {
        // No row answered: a folder run only for the rows of the current
        // folder job (loaded, or cancelled here before).
        if (!IsFolderJob(jobs, host.CurrentJob())) return false;
        std::vector<std::string> rows;
        for (const std::string& path : paths) rows.push_back(WithoutTrailingSlash(path));
        if (LoadSavedJob(jobs, host.CurrentJob()).Sources != rows) return false;
    }
    if (host.ChecksumGiven()) {
        Warn(&host.Window(),
             "A checksum set with Checksum... is for one file. A folder's checksums come "
             "from the SHA256SUMS (or SHA512SUMS) files in it; remove the rows to clear "
             "the checksum.");
        return true;
    }

    FolderInput input;
    for (const std::string& path : paths) input.Rows.push_back(WithoutTrailingSlash(path));
    std::string problem;
    const std::string section =
        FolderSection(jobs, host.CurrentJob(), FolderNameOf(input.Rows.front()),
                      FileNames::In(host.DataFolder()), problem);
    if (!problem.empty()) {
        Warn(&host.Window(), problem);
        return true;
    }
    // A saved folder job goes on with the block size its records have.
    if (IsFolderJob(jobs, section)) {
        const LoadedJob saved = LoadSavedJob(jobs, section);
        if (BlockSizeUsable(saved.BlockKb)) host.SetBlockSizeSetting(saved.BlockKb);
        if (saved.Compare) host.TurnCompareOn();
    }
    input.PauseSetting = host.PauseSetting();
    input.BlockSizeSetting = host.BlockSizeSetting();
    input.Jobs = &jobs;
    input.JobSection = section;
    input.DataDir = host.DataFolder();
    input.Compare = host.CompareSetting();

    auto view = std::make_unique<FolderRunView>(host);
    if (!view->Begin(std::move(input), host.SourceRows())) return true;
    if (view->ended_) {
        // Nothing left to copy: the end says so at once.
        host.RefreshSavedJobs();
        view->ShowEnd();
        return true;
    }
    view->endPoll_->start();
    host.AdoptFolderRun(std::move(view));
    host.StartMonitor();
    host.EnableSettings(false, false);
    host.SetPhase(RunPhase::Running);
    host.RefreshSavedJobs();
    return true;
}

bool FolderRunView::Begin(FolderInput input, std::vector<SourceRow> rows) {
    rows_ = std::move(rows);
    section_ = input.JobSection;
    const QString shownStatus = host_.StatusText(2);
    host_.ShowStatusText(2, QStringLiteral("Listing the folders..."));
    host_.RepaintStatus();
    FolderBegin begin;
    try {
        begin = BeginOffThread(folder_, std::move(input), &host_.Window());
    } catch (...) {
        host_.ShowStatusText(2, shownStatus);
        throw;
    }
    if (begin.Outcome != FolderBeginOutcome::Started) {
        host_.ShowStatusText(2, shownStatus);
        Warn(&host_.Window(), begin.Reason);
        return false;
    }
    // The folder's saved job is the current job from now on.
    host_.MakeCurrentJob(section_);
    notes_ = begin.Notes;
    host_.SetProgress(0);
    try {
        if (!StartNext()) Finish();
    } catch (const std::exception& error) {
        error_ = error.what();
        Finish();
    }
    return true;
}

bool FolderRunView::StartNext() {
    FileStartProgress progress(host_);
    const auto makeRow = [this](size_t row, const std::string& path) {
        SourceRow source = rows_[row];
        source.Path = path;
        return source;
    };
    return folder_.StartNextFile(run_, makeRow, progress, *this);
}

bool FolderRunView::Tick() {
    if (ended_) return true;
    const RunTickResult tick = RunTick(run_, std::exchange(nextTickMs_, 500));
    sinceTick_.start();
    if (tick.HasStatus) ShowStatus();
    if (!tick.Ended) return false;
    try {
        const EndResult end = folder_.EndFile(run_, *this);
        // What the file's end found on the way goes to the end box.
        for (const std::string& note : end.Notes) notes_.push_back(lastPath_ + ": " + note);
        if (!end.VoteReport.empty()) notes_.push_back(lastPath_ + ": " + end.VoteReport);
        if (!end.EraseError.empty()) notes_.push_back(lastPath_ + ": " + end.EraseError);
        ShowStatus();
        if (host_.Phase() == RunPhase::Stopping) folder_.Stop();
        if (StartNext()) return false;
    } catch (const std::exception& error) {
        // The job file failed (EndFile has ended the file's run first, and a
        // Go that fails starts none): the folder stops here.
        error_ = error.what();
        folder_.Stop();
    }
    Finish();
    return true;
}

void FolderRunView::ShowStatus() {
    const RunStatus status = folder_.Status(run_);
    host_.ShowStatusText(0, Q(status.SpeedText));
    host_.ShowStatusText(1, Q(status.SizeText));
    host_.ShowStatusText(2, Q(status.TimeText));
    host_.SetProgress(std::clamp(status.Percent, 0, 100));
    host_.Notice().ShowProgress(host_.Progress());
}

void FolderRunView::Finish() {
    ended_ = true;
    cancelled_ = host_.Phase() == RunPhase::Stopping;
    host_.StopMonitor();
    endPoll_->stop();
    host_.EnablePause(false);
    host_.SetPhase(RunPhase::Idle);
    // A saved job goes on with the block size its records have.
    host_.EnableSettings(true, !IsFolderJob(host_.JobStore(), section_));
    host_.Notice().ClearProgress();
    host_.Window().setWindowTitle(QString::fromLatin1(kAppTitle));
    if (folder_.AllComplete() && error_.empty()) {
        host_.ShowStatusText(0, QStringLiteral("Completed"));
        host_.SetProgress(100);
    }
    host_.RefreshSavedJobs();
}

void FolderRunView::ShowEnd() {
    if (!error_.empty()) ShowErrorText(&host_.Window(), error_);
    FolderEnd end;
    end.FolderName = folder_.FolderName();
    end.Target = folder_.TargetRoot();
    end.Reports = folder_.Reports();
    end.Notes = notes_;
    end.Notes.insert(end.Notes.end(), folder_.EndNotes().begin(), folder_.EndNotes().end());
    end.Cancelled = cancelled_;
    if (!host_.Window().isActiveWindow()) {
        host_.Notice().Notify(QFile::decodeName(QByteArray::fromStdString(end.FolderName)),
                             FolderEndSummary(end));
    }
    ShowFolderEnd(&host_.Window(), end);
}

EndResult FolderRunView::EndForClose() {
    folder_.Stop();
    EndResult end;
    try {
        end = folder_.EndFile(run_, *this);
    } catch (const std::exception& error) {
        end.RunError = error.what();
    }
    ended_ = true;
    host_.Window().setWindowTitle(QString::fromLatin1(kAppTitle));
    return end;
}

void FolderRunView::FileStarted(size_t number, size_t count, const std::string& relPath) {
    lastPath_ = relPath;
    host_.Window().setWindowTitle(QStringLiteral("%1 - file %2 of %3: %4")
                             .arg(QString::fromLatin1(kAppTitle))
                             .arg(number)
                             .arg(count)
                             .arg(QFile::decodeName(QByteArray::fromStdString(relPath))));
}

void FolderRunView::FileEnded(const FolderFileReport&) {}

std::string FileRunSection(JobFile& jobs, const std::string& current) {
    return IsFolderJob(jobs, current) ? ChooseCurrentJob(jobs) : current;
}

QString SavedJobCaption(JobFile& jobs, const SavedJob& job) {
    const QString name = QFile::decodeName(QByteArray::fromStdString(job.FileName));
    const std::string section = JobSectionName(job.Number);
    if (!IsFolderJob(jobs, section)) return name;
    const FolderCounts counts = ReadFolderCounts(jobs, section);
    return QStringLiteral("%1 (%2/%3 files)").arg(name).arg(counts.Done).arg(counts.Files);
}

void DeleteSavedJobOrFolder(JobFile& jobs, int number, const std::string& dataDir,
                            const std::string& busyFileName) {
    const std::string section = JobSectionName(number);
    if (IsFolderJob(jobs, section))
        DeleteFolderJob(jobs, section, dataDir);
    else
        DeleteSavedJob(jobs, number, dataDir, busyFileName);
}

}  // namespace tavrel
