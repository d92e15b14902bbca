// What a worker checks about the file behind its source path beyond its
// size: that it is still the file the run began copying from (no other
// inode, no new modification time) and never the partial .tmp of a saved
// job. A source found changed is a source that does not open for the rest
// of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "JobTmp.h"

namespace tavrel {

class JobFile;

// The .tmp files of the saved jobs in the data folder that exist now, a
// folder job's deep in its tree too (SavedJobTmpsIn).
std::vector<JobTmp> FindJobTmps(FileLayer& files, JobFile& jobs, const std::string& dataDir);

// The saved job's .tmp that the open file is, or null.
const JobTmp* JobTmpOf(const FileFacts& opened, const std::vector<JobTmp>& tmps);

// Why a source of another size is not the job's file.
std::string SizeProblem(int64_t size, int64_t jobSize);

class SourceWatch {
public:
    // `probed`: the file as Go found it, when it opened then.
    explicit SourceWatch(std::optional<FileFacts> probed = std::nullopt)
        : baseline_(std::move(probed)) {}

    // At every open, first: another size than the job's is never the job's
    // file, and once the source had the job's file, it has changed.
    std::string CheckSize(int64_t size, int64_t jobSize);
    // At every open with the job's size: empty text when the file is the one
    // the run began with (the first file seen becomes that one), else why it
    // is not. On a FUSE mount only the modification time tells: such mounts
    // may number a file anew when it is looked up again after a cut.
    std::string CheckOpened(const FileFacts& opened, bool onFuse);
    // After every read: empty text while the open file is unchanged (a file
    // cut short or grown says its size).
    std::string CheckAfterRead(const FileFacts& now);
    // The same for the file at the path as its server has it now (see
    // FileLayer::FreshFactsAt); also another file put in its place.
    std::string CheckFresh(const FileFacts& fresh);

    bool Changed() const { return changed_; }
    // Another signal (its bytes read back) showed the change.
    void MarkChanged() { changed_ = true; }

    static constexpr const char* kChanged =
        "changed during the run (another file, or new contents: its modification time moved); "
        "it is no longer read";
    // The bytes a source gave earlier in the run read otherwise now.
    static std::string NewBytesAt(int64_t offset);

private:
    // Whether `now` differs from the baseline in what the mount keeps
    // steady: on FUSE the size and modification time, elsewhere also the
    // change time, which any write moves even when the modification time is
    // set back.
    bool Moved(const FileFacts& now) const;

    std::optional<FileFacts> baseline_;
    bool onFuse_ = false;
    bool changed_ = false;
};

}  // namespace tavrel
