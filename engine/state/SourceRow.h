// What a worker is given: its source path and the two reports for its row.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileLayer.h"

namespace tavrel {

struct SourceRow {
    std::string Path;  // copied at Go; the worker never looks at the window
    // In a folder run: where the file lies below the row's folder, as the
    // listing found it. Every open of the source then goes from that folder
    // (see TreeOpen.h); without it the path is opened as given.
    std::optional<TreeSpot> Tree;
    // Both return at once; the receiver applies the texts of one row in the
    // order reported (the window queues them to its own thread).
    std::function<void(const std::string&)> ReportRead;
    std::function<void(const std::string&)> ReportState;
    // Why the source is not read just now (another size, changed, a saved
    // job's .tmp), once per reason; may be left empty.
    std::function<void(const std::string&)> ReportProblem;
    // The file as Go found it (set by Go when the source opened then).
    std::optional<FileFacts> Probed;
    int Voter = 0;  // in compare mode: which distinct source this row is (set at Go)
    // When set: the opens, reads and looks at this source that have not
    // come back yet. A folder run keeps one count per row across its files,
    // so that a share left hanging in one file's call is not waited for
    // again at the next file's.
    std::shared_ptr<std::atomic<int>> CallsOut;
    // When set: the bytes this row's source delivered over the files of a
    // folder run; the row's Read shows it rather than this file's alone.
    std::shared_ptr<std::atomic<int64_t>> ReadTotal;

    // What the file layer opens.
    SourcePath Source() const { return SourcePath(Path, Tree); }
};

// Counts one call on a source in its row's CallsOut for as long as it lasts.
class CallOut {
public:
    explicit CallOut(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {
        if (calls_) calls_->fetch_add(1);
    }
    ~CallOut() {
        if (calls_) calls_->fetch_sub(1);
    }
    CallOut(const CallOut&) = delete;
    CallOut& operator=(const CallOut&) = delete;

private:
    std::shared_ptr<std::atomic<int>> calls_;
};

}  // namespace tavrel
