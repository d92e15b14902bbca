// What a person or a script sees of a run. One view per output mode: the
// machine-readable event lines, plain lines, the terminal's status block,
// or nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "FolderRun.h"
#include "Options.h"
#include "RunStatus.h"
#include "StartRun.h"

namespace tavrel::cli {

class RunView {
public:
    virtual ~RunView() = default;

    // The job's section, before Go; `resumed` when it is a saved job.
    virtual void Section(const std::string& section, bool resumed) {
        (void)section;
        (void)resumed;
    }
    // "Preprocess: ", then the plan's progress 0..100.
    virtual void Status(const std::string& text) { (void)text; }
    virtual void PlanProgress(int percent) { (void)percent; }
    // From the workers' threads at any time; return at once.
    virtual void RowRead(size_t row, const std::string& text) {
        (void)row;
        (void)text;
    }
    virtual void RowState(size_t row, const std::string& text) {
        (void)row;
        (void)text;
    }
    // Why a source is not read just now (another size, changed during the
    // run...), once per reason, from the workers' threads.
    virtual void RowProblem(size_t row, const std::string& text) {
        (void)row;
        (void)text;
    }
    // A folder run: file `number` of `count` is being copied now.
    virtual void File(size_t number, size_t count, const std::string& relPath) {
        (void)number;
        (void)count;
        (void)relPath;
    }
    // A folder run: what became of a file.
    virtual void FileEnded(const FolderFileReport& report) { (void)report; }
    // Every monitor tick.
    virtual void Tick(const RunStatus& status) { (void)status; }
    // The first signal cancelled the run; `quitting` for the second.
    virtual void Stopping(bool quitting) { (void)quitting; }
    // The run is over, or was refused before it began; the verdict's line
    // comes next.
    virtual void Finish() {}
};

// Go's texts and planning progress, shown in a view.
class ViewObserver : public StartObserver {
public:
    explicit ViewObserver(RunView& view) : view_(view) {}
    void ShowStatus(const std::string& text) override { view_.Status(text); }
    void ShowProgress(int percent) override { view_.PlanProgress(percent); }

private:
    RunView& view_;
};

// The view for this mode; `sources` are the rows' paths.
std::unique_ptr<RunView> MakeRunView(OutputMode mode, const std::vector<std::string>& sources);

// "source <n> <path> <why it is not read>" for a person.
std::string SourceProblemLine(size_t row, const std::string& path, const std::string& text);

// "file 3 of 41: name" for a person.
std::string FileLine(size_t number, size_t count, const std::string& relPath);
// "copied", "verified", "skipped", "not-copied" or "pending".
const char* FateWord(const FolderFileReport& report);

// The figures of a tick as a person reads them.
struct Figures {
    std::string Speed;    // "512 Kbps"
    std::string Size;     // "Size: 6144 of 10240 kbytes"
    std::string Elapsed;  // "0:0:10"
    std::string Left;     // "0:0:8", empty while the speed is 0
    int Percent = 0;
};
Figures FiguresOf(const RunStatus& status);

}  // namespace tavrel::cli
