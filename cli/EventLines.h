// The machine-readable lines for tests and scripts, one per row text, tick
// and end:
//   section Job_N            the job's section, before Go
//   resumed Job_N            it is a saved job (follows "section")
//   status Preprocess:       Go plans the blocks
//   row I state S            row I (from 0) shows state S (Open, Copy, Wait, Done)
//   row I read N             row I has read N bytes
//   file N of M PATH         a folder run copies file N of M now (PATH is the rest of the line)
//   file-end FATE<tab>PATH<tab>WHY   what became of a folder run's file, one line per
//                            file: copied, verified, skipped (done by an earlier run),
//                            already-there (in place before; not read), not-copied (WHY
//                            says why) or pending (not reached)
//   tick speed="..." size="..." time="..." percent=P
//   stopping cancel|quit     a signal stopped the run
//   refused REASON           Go refused; nothing was written
//   error MESSAGE            a job file or target error
//   end complete|incomplete|rename-failed MESSAGE|not-started
//   end folder-complete|folder-incomplete copied=N skipped=N not-copied=N pending=N read=BYTES
//                            (skipped counts the files already there too)
#pragma once

#include "RunView.h"

namespace tavrel::cli {

class EventLines : public RunView {
public:
    void Section(const std::string& section, bool resumed) override;
    void Status(const std::string& text) override;
    void RowRead(size_t row, const std::string& text) override;
    void RowState(size_t row, const std::string& text) override;
    void RowProblem(size_t row, const std::string& text) override;
    void File(size_t number, size_t count, const std::string& relPath) override;
    void FileEnded(const FolderFileReport& report) override;
    void Tick(const RunStatus& status) override;
    void Stopping(bool quitting) override;
};

}  // namespace tavrel::cli
