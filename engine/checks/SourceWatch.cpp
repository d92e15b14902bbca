/*
 * Judges whether a source is still the file the run began with, by comparing the size, times and
 * identity of each later look with one baseline. The baseline comes from the constructor or else
 * from the first CheckOpened, which accepts that file unjudged, so CheckSize has to come before
 * it. A change once seen stays: changed_ is never cleared, and every later CheckOpened,
 * CheckAfterRead or CheckFresh reports it again.
 */
#include "SourceWatch.h"

#include "OtherJobTmps.h"

namespace tavrel {

std::vector<JobTmp> FindJobTmps(FileLayer& files, JobFile& jobs, const std::string& dataDir) {
    return SavedJobTmpsIn(files, jobs, dataDir);
}

const JobTmp* JobTmpOf(const FileFacts& opened, const std::vector<JobTmp>& tmps) {
    for (const JobTmp& tmp : tmps)
        if (opened.SameFileAs(tmp.Facts)) return &tmp;
    return nullptr;
}

std::string SizeProblem(int64_t size, int64_t jobSize) {
    return "has " + std::to_string(size) + " bytes, not the job's " + std::to_string(jobSize);
}

std::string SourceWatch::CheckSize(int64_t size, int64_t jobSize) {
    if (size == jobSize) return {};
    // Before there is a baseline, a wrong size refuses only this open, and a later one may still
    // pass.
    if (baseline_) changed_ = true;
    return SizeProblem(size, jobSize);
}

bool SourceWatch::Moved(const FileFacts& now) const {
    if (now.Size != baseline_->Size || now.ModifiedNs != baseline_->ModifiedNs) return true;
    return !onFuse_ && now.ChangedNs != baseline_->ChangedNs;
}

std::string SourceWatch::CheckOpened(const FileFacts& opened, bool onFuse) {
    if (changed_) return kChanged;
    if (!baseline_) {
        baseline_ = opened;
        onFuse_ = onFuse;
        return {};
    }
    onFuse_ = onFuse;
    const bool sameFile = onFuse || opened.SameFileAs(*baseline_);
    if (sameFile && !Moved(opened)) return {};
    changed_ = true;
    return kChanged;
}

std::string SourceWatch::CheckAfterRead(const FileFacts& now) {
    if (!baseline_) return {};  // never the case: a read follows an open
    if (!changed_ && !Moved(now)) return {};
    changed_ = true;
    // A baseline of 1000 bytes and 900 now gives "has 900 bytes, not the job's 1000"; with equal
    // sizes only the times have moved.
    return now.Size != baseline_->Size ? SizeProblem(now.Size, baseline_->Size) : kChanged;
}

std::string SourceWatch::CheckFresh(const FileFacts& fresh) {
    if (!baseline_) return {};
    // Identity is not compared on FUSE, where only size and modification time count.
    if (!changed_ && (onFuse_ || fresh.SameFileAs(*baseline_))) return CheckAfterRead(fresh);
    changed_ = true;
    return kChanged;
}

std::string SourceWatch::NewBytesAt(int64_t offset) {
    return "changed during the run: it reads otherwise now at offset " + std::to_string(offset) +
           " than when it gave that block; it is no longer read, and the blocks it gave in this "
           "run are copied again from the other sources";
}

}  // namespace tavrel
