// The machine-readable lines for tests and scripts, one per row text, tick
// and end:
//   section Job_N            the job's section, before Go
//   resumed Job_N            it is a saved job (follows "section")
//   status Preprocess:       Go plans the blocks
//   row I state S            row I (from 0) shows state S (Open, Copy, Wait, Done)
//   row I read N             row I has read N bytes
//   tick speed="..." size="..." time="..." percent=P
//   stopping cancel|quit     a signal stopped the run
//   refused REASON           Go refused; nothing was written
//   error MESSAGE            a job file or target error
//   end complete|incomplete|rename-failed MESSAGE|not-started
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
    void Tick(const RunStatus& status) override;
    void Stopping(bool quitting) override;
};

}  // namespace tavrel::cli
