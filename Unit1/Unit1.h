// The main window and every handler of its controls.
#pragma once

#include <QHash>
#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DesktopNotice.h"
#include "Digest.h"
#include "EndRun.h"
#include "FolderRunHost.h"
#include "SourceRow.h"
#include "TCSpinEdit.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace tavrel {

class JobFile;
class ChecksumDialog;
class FolderRunView;
class LinkLabel;
class SourceFileDialog;
struct RunState;

inline constexpr const char* kWebAddress = "https://tavrel.example.org";
inline constexpr const char* kMailLink = "mailto:support@tavrel.example.org";

class TForm1 : public QWidget, private FolderRunHost {
public:
    // dataDir holds tavrel.ini, the .tmp and the finished file. Tests pass
    // their own run state and may leave FormCreate to themselves.
    TForm1(std::string dataDir, RunState& run, bool runFormCreate = true,
           QWidget* parent = nullptr);
    ~TForm1() override;

    QTreeWidget* ListView1 = nullptr;
    QLabel* Label1 = nullptr;
    TCSpinEdit* CSpinEdit1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    TCSpinEdit* CSpinEdit2 = nullptr;
    QLabel* Label4 = nullptr;
    QPushButton* Button1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Add1 = nullptr;
    QAction* Delete1 = nullptr;
    QAction* Checksum1 = nullptr;
    ChecksumDialog* ChecksumDialog1 = nullptr;
    QAction* Compare1 = nullptr;  // checkable: the job's sources vouch for each other
    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* Button2 = nullptr;
    QTimer* Timer1 = nullptr;
    SourceFileDialog* OpenDialog1 = nullptr;
    QTreeWidget* ListView2 = nullptr;
    QMenu* PopupMenu2 = nullptr;
    QAction* Load1 = nullptr;
    QAction* Delete2 = nullptr;
    QLabel* Label5 = nullptr;
    LinkLabel* Label6 = nullptr;
    LinkLabel* Label7 = nullptr;
    // After the designed controls: paste and copy on the source list.
    QAction* Paste1 = nullptr;
    QAction* Copy1 = nullptr;

    // The handlers. They may throw; the wiring shows what escapes them in
    // the error box.
    void Button1Click();
    void Timer1Timer();
    void Button2Click();
    void Add1Click();
    void Delete1Click();
    void Checksum1Click();
    void PopupMenu1Popup();
    void FormClose();
    // SIGHUP (the session ended) or SIGTERM: the window goes and the run
    // stops as a close does, but with no box and no long wait for a read
    // that hangs, since nobody may be there to answer: such a worker is given
    // up at once (every finished block is recorded). Then quit the loop.
    void CloseForSignal();
    void PopupMenu2Popup();
    void Load1Click();
    void Delete2Click();
    void FormCreate();
    void Label6Click();
    void Label7Click();
    void Paste1Click();
    void Copy1Click();
    // Rows for sources dropped or pasted, as Add adds them; refused during a run.
    void AddSourceItems(const std::vector<std::string>& items);

    void RefreshSavedJobs() override;

    // The three panels of StatusBar1.
    QLabel* Panel(int index) const { return panels_[index]; }
    const std::string& JobSection() const { return jobSection_; }
    JobFile* Jobs() const { return jobFile_.get(); }
    const std::string& DataDir() const { return dataDir_; }
    // The checksum the next Go checks the file against (given, loaded with a
    // job, or the one the last Go found), and the last Go's notes.
    const std::optional<JobDigest>& Digest() const { return digest_; }

    // What "Quit anyway" does when a close gives up on a worker stuck in a
    // hung read: by default the process ends at once, as after a kill.
    void SetQuitAnyway(std::function<void()> quit) { quitNow_ = std::move(quit); }

    // Appends a source row with empty Read and State.
    void AddSourceRow(const std::string& path);
    // What the worker of this row is given: its path, and reports that reach
    // the row on the window's thread (or nowhere once the row is gone).
    SourceRow MakeSourceRow(const QTreeWidgetItem* item);
    // The path of a source row as bytes, exactly as added or loaded.
    static std::string RowPath(const QTreeWidgetItem* item);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What a folder run asks of the window (FolderRunHost.h).
    QWidget& Window() override { return *this; }
    RunState& Run() override { return run_; }
    JobFile& JobStore() override { return *jobFile_; }
    const std::string& DataFolder() const override { return dataDir_; }
    const std::string& CurrentJob() const override { return jobSection_; }
    void MakeCurrentJob(const std::string& section) override { jobSection_ = section; }
    bool ChecksumGiven() const override { return digest_.has_value(); }
    std::vector<std::string> RowPaths() const override;
    std::vector<SourceRow> SourceRows() override;
    int PauseSetting() const override;
    int BlockSizeSetting() const override;
    void SetBlockSizeSetting(int kbytes) override;
    bool CompareSetting() const override;
    void TurnCompareOn() override;
    void EnableSettings(bool pause, bool blockSize) override;
    void EnablePause(bool enabled) override;
    QString StatusText(int panel) const override;
    void ShowStatusText(int panel, const QString& text) override;
    void RepaintStatus() override;
    int Progress() const override;
    void SetProgress(int percent) override;
    DesktopNotice& Notice() override { return notice_; }
    RunPhase Phase() const override { return phase_; }
    void StartMonitor() override;
    void StopMonitor() override;
    bool MonitorRunning() const override;
    void TickNow() override;
    void AdoptFolderRun(std::unique_ptr<FolderRunView> view) override;

    void CreateControls();
    void WireHandlers();
    void SetPhase(RunPhase phase) override;
    bool WorkersAlive() const;
    // The texts a row's worker has reported and the window has not shown yet.
    struct RowMailbox {
        std::mutex Lock;  // guards the texts and Posted; held only to swap them
        std::optional<std::string> Read;
        std::optional<std::string> State;
        bool Posted = false;
    };
    void PostRowText(uint64_t rowId, const std::shared_ptr<RowMailbox>& mailbox,
                     std::optional<std::string> RowMailbox::*column, const std::string& text);
    void ApplyRowText(uint64_t rowId, int column, const std::string& text);
    void ClearSourceRows();
    // The end of a run, for the last tick and for a close alike.
    EndResult FinishRun();
    // Every message the end of a run has for the user, in one place.
    // True when the user asked to copy again the blocks that a recheck
    // after a checksum mismatch dropped.
    bool ShowEndMessages(const EndResult& result);
    int DistinctSourceCount() const;
    // What the window shows at the end of a run, for a notification.
    QString EndText(const EndResult& result, bool cancelled) const;
    // Stops a live run for good: resumes it, cancels, waits, ends it.
    // Nothing when a worker did not stop in time (its thread is then let go).
    std::optional<EndResult> StopRunForGood();

    std::string dataDir_;
    RunState& run_;
    std::unique_ptr<JobFile> jobFile_;
    std::string jobSection_;
    RunPhase phase_ = RunPhase::Idle;
    bool closingForSignal_ = false;  // see CloseForSignal
    // A close is stopping the run: no tick may touch it meanwhile.
    bool closing_ = false;
    // The file name of a job deleted while its run was ending: that run
    // still owned its .tmp, which goes once the run has ended.
    std::string deletedRunJob_;
    std::optional<JobDigest> digest_;
    std::vector<std::string> digestNotes_;
    // The folder run under way, when the rows are folders.
    std::unique_ptr<FolderRunView> folderRun_;
    std::function<void()> quitNow_ = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    bool centred_ = false;
    DesktopNotice notice_;

    QLabel* panels_[3] = {nullptr, nullptr, nullptr};

    // Rows carry a stable id so that a late report for a removed row is dropped.
    uint64_t nextRowId_ = 1;
    QHash<uint64_t, QTreeWidgetItem*> rowsById_;
};

// The application's one window.
extern TForm1* Form1;

}  // namespace tavrel
