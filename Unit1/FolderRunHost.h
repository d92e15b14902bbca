// What a folder run asks of the window that shows it: the rows and settings
// at Go, the status bar and the taskbar, the run's phase and the monitor's
// ticks. The main window implements it, so the folder run's view needs
// nothing else of the window and the window includes the view, never the
// reverse.
#pragma once

#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "SourceRow.h"

class QWidget;

namespace tavrel {

class DesktopNotice;
class FolderRunView;
class JobFile;
struct RunState;

// Idle, a run under way, or a run asked to stop that has not ended yet.
enum class RunPhase { Idle, Running, Stopping };

class FolderRunHost {
public:
    // The parent of boxes and timers; its title names the file under way.
    virtual QWidget& Window() = 0;
    virtual RunState& Run() = 0;
    virtual JobFile& JobStore() = 0;
    virtual const std::string& DataFolder() const = 0;
    // The current job; a folder run's Go makes its own section the current one.
    virtual const std::string& CurrentJob() const = 0;
    virtual void MakeCurrentJob(const std::string& section) = 0;
    // A checksum was given for the next Go (only a single file can take one).
    virtual bool ChecksumGiven() const = 0;

    // The source rows: their paths as listed, and what each row's worker is given.
    virtual std::vector<std::string> RowPaths() const = 0;
    virtual std::vector<SourceRow> SourceRows() = 0;

    // The settings of the next run; a saved job brings its own.
    virtual int PauseSetting() const = 0;
    virtual int BlockSizeSetting() const = 0;
    virtual void SetBlockSizeSetting(int kbytes) = 0;
    virtual bool CompareSetting() const = 0;
    virtual void TurnCompareOn() = 0;
    virtual void EnableSettings(bool pause, bool blockSize) = 0;
    virtual void EnablePause(bool enabled) = 0;

    // The status bar's three panels, the progress bar and the desktop's notices.
    virtual QString StatusText(int panel) const = 0;
    virtual void ShowStatusText(int panel, const QString& text) = 0;
    virtual void RepaintStatus() = 0;
    virtual int Progress() const = 0;
    virtual void SetProgress(int percent) = 0;
    virtual DesktopNotice& Notice() = 0;

    virtual RunPhase Phase() const = 0;
    virtual void SetPhase(RunPhase phase) = 0;
    // The monitor's timer, and one tick of it at once.
    virtual void StartMonitor() = 0;
    virtual void StopMonitor() = 0;
    virtual bool MonitorRunning() const = 0;
    virtual void TickNow() = 0;

    // The folder run under way from now on.
    virtual void AdoptFolderRun(std::unique_ptr<FolderRunView> view) = 0;
    virtual void RefreshSavedJobs() = 0;

protected:
    ~FolderRunHost() = default;
};

}  // namespace tavrel
