// The status block on a terminal, redrawn in place at every tick:
//
//   Job_3  disk.img  [############........]   60%  512 Kbps
//   Size: 6144 of 10240 kbytes  elapsed 0:0:10  left 0:0:8
//   file 3 of 41: disks/disk.img        (a folder run only; the figures are the folder's)
//     Copy      5242880  /mnt/a/disk.img
//     Wait            0  /mnt/b/disk.img
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RunView.h"

namespace tavrel::cli {

class StatusBlock : public RunView {
public:
    explicit StatusBlock(const std::vector<std::string>& sources);

    void Section(const std::string& section, bool resumed) override;
    void Status(const std::string& text) override;
    void PlanProgress(int percent) override;
    void RowRead(size_t row, const std::string& text) override;
    void RowState(size_t row, const std::string& text) override;
    void RowProblem(size_t row, const std::string& text) override;
    void File(size_t number, size_t count, const std::string& relPath) override;
    void Tick(const RunStatus& status) override;
    void Stopping(bool quitting) override;
    void Finish() override;

    // The lines of the block for a terminal `width` columns wide.
    std::vector<std::string> Lines(size_t width) const;

private:
    struct Row {
        std::string Path;
        std::string Read = "0";
        std::string State;
        std::string Problem;  // shown under the row until it copies again
    };

    void Draw();

    std::string title_;
    std::string status_;  // before the first tick: "Preprocess: 37%"
    std::optional<RunStatus> figures_;
    std::string stopping_;
    std::string file_;  // a folder run: "file 3 of 41: name"
    mutable std::mutex rowsLock_;  // the workers write the rows' texts
    std::vector<Row> rows_;
    size_t drawnLines_ = 0;
    int planPercent_ = -1;
};

}  // namespace tavrel::cli
