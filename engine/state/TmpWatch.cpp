#include "TmpWatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include "IniInteger.h"
#include "JobFile.h"
#include "RunState.h"
#include "PathParts.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Removed(const std::string& tmpPath) {
    return "The temporary file " + Quoted(tmpPath) +
           " was removed during the run, and the blocks copied into it with it";
}

std::string Replaced(const std::string& tmpPath) {
    return "The temporary file " + Quoted(tmpPath) +
           " was replaced by another file during the run; the blocks copied into it are not "
           "in that file";
}

std::string CutShort(const std::string& tmpPath, int64_t size, int64_t needed) {
    return "The temporary file " + Quoted(tmpPath) + " was cut short during the run: it holds " +
           std::to_string(size) + " bytes, the blocks copied into it reach " +
           std::to_string(needed);
}

TmpWrite Lose(TmpWatch& watch, std::string why, int64_t keepBelow) {
    watch.Lost = true;
    TmpWrite lost;
    lost.Lost = true;
    lost.Why = std::move(why);
    lost.KeepBelow = keepBelow;
    return lost;
}

// Whether the file at the .tmp's path is the pinned one and holds every
// block written to it; the loss otherwise.
TmpWrite CheckOpened(TmpWatch& watch, const std::string& tmpPath, const FileFacts& facts) {
    if (!facts.SameFileAs(watch.Pinned)) return Lose(watch, Replaced(tmpPath), 0);
    // Nothing of ours was written since the last check, so what lies below
    // the cut is whole.
    if (facts.Size < watch.WrittenEnd)
        return Lose(watch, CutShort(tmpPath, facts.Size, watch.WrittenEnd), facts.Size);
    return {};
}

// "ofs_<offset>" with a value: the end of the block it records, or -1 for
// any other key.
int64_t RecordEnd(const std::string& foldedKey, std::string_view value) {
    constexpr std::string_view kPrefix = "ofs_";
    if (foldedKey.rfind(kPrefix, 0) != 0) return -1;
    int64_t offset = 0;
    const char* first = foldedKey.data() + kPrefix.size();
    const char* last = foldedKey.data() + foldedKey.size();
    const auto [end, ec] = std::from_chars(first, last, offset);
    const std::optional<int32_t> length = ParseIniInteger(value);
    // A record that cannot be read counts for nothing; it goes too.
    if (ec != std::errc() || end != last || offset < 0 || !length || *length < 0) return INT64_MAX;
    return offset + *length;
}

}  // namespace

int PinTmp(FileLayer& files, const std::string& tmpPath, TmpWatch& watch) {
    watch = TmpWatch{};
    watch.Created = files.KindOf(tmpPath) == PathKind::Missing;
    watch.Path = tmpPath;
    const int fd = files.OpenTarget(tmpPath);
    if (fd < 0) return -fd;
    FileFacts facts;
    if (const int err = files.FactsOf(fd, facts); err != 0) {
        files.CloseTarget(fd);
        return err;
    }
    watch.Pinned = facts;
    watch.LastChangedNs = facts.ChangedNs;
    watch.PinFd = fd;
    return 0;
}

void UnpinTmp(FileLayer& files, TmpWatch& watch, bool goFailed) {
    if (watch.PinFd < 0) return;
    // Only held open: every block was synced through a handle of its own.
    files.CloseTarget(watch.PinFd);
    watch.PinFd = -1;
    // Still empty: nothing but that Go ever had it.
    if (goFailed && watch.Created) ::unlink(watch.Path.c_str());
}

TmpWrite WriteBlockToTmp(RunState& run, FileLayer& files, const char* buffer, const TBlock& block) {
    TmpWatch& watch = run.Tmp;
    if (watch.Lost) return {0, true, {}, 0};
    const std::string tmpPath = TmpPathOf(*run.TargetPath);
    const int fd = files.OpenExistingTarget(tmpPath);
    if (fd == -ENOENT) return Lose(watch, Removed(tmpPath), 0);
    if (fd < 0) {
        // Something else in its place (a folder, say) cannot be opened.
        FileFacts there;
        if (files.FactsAt(tmpPath, there) == 0 && !there.SameFileAs(watch.Pinned))
            return Lose(watch, Replaced(tmpPath), 0);
        return {-fd, false, {}, 0};
    }

    TmpWrite result;
    FileFacts facts;
    int err = files.FactsOf(fd, facts);
    if (err == 0) result = CheckOpened(watch, tmpPath, facts);
    if (err == 0 && facts.ChangedNs != watch.LastChangedNs) watch.WrittenOutside = true;
    if (err == 0 && !result.Lost) {
        err = files.WriteAt(fd, buffer, block.Length, block.Offset);
        // The run's own write, failed or not, moved the change time; a move
        // during the sync is another program's.
        FileFacts written;
        if (files.FactsOf(fd, written) == 0) watch.LastChangedNs = written.ChangedNs;
        if (err == 0) err = files.SyncTarget(fd);
        if (err == 0) err = files.FactsOf(fd, facts);
        if (err == 0 && facts.ChangedNs != watch.LastChangedNs) watch.WrittenOutside = true;
        const int64_t end = block.Offset + static_cast<int64_t>(block.Length);
        const int64_t needed = std::max(watch.WrittenEnd, end);
        if (err == 0 && facts.Size < needed) {
            // Cut between the check and now. A file that ends exactly at this
            // block may have been cut before the write, which then made it
            // long again over a hole: nothing below is known to be whole.
            result = Lose(watch, CutShort(tmpPath, facts.Size, needed),
                          facts.Size == end ? 0 : facts.Size);
        } else if (err == 0) {
            watch.WrittenEnd = needed;
        }
    }
    const int closed = files.CloseTarget(fd);
    if (!result.Lost) result.Err = err != 0 ? err : closed;
    return result;
}

void DropRecordsPast(JobFile& jobs, const std::string& section, int64_t keepBelow) {
    jobs.EraseKeys(section, [keepBelow](const std::string& key, std::string_view value) {
        const int64_t end = RecordEnd(key, value);
        return end >= 0 && (keepBelow == 0 || end > keepBelow);
    });
}

void StopForLostTmp(RunState& run, const TmpWrite& lost) {
    if (lost.Why.empty()) return;  // another worker found it first
    std::string message = lost.Why;
    try {
        DropRecordsPast(*run.Jobs, run.RunSection, lost.KeepBelow);
        message += ". Their records are dropped: press Go to copy them again";
    } catch (const std::exception& error) {
        message += ". " + std::string(error.what()) + ", so their records could not be dropped";
    }
    StopRunWithError(run, message);
}

TmpAtEnd EndTmpWatch(RunState& run, FileLayer& files, const std::string& tmpPath) {
    TmpWatch& watch = run.Tmp;
    TmpAtEnd result;
    result.Lost = watch.Lost;
    if (watch.PinFd >= 0 && !watch.Lost) {
        FileFacts facts;
        const int err = files.FactsAt(tmpPath, facts);
        TmpWrite lost;
        if (err == ENOENT) {
            lost = Lose(watch, Removed(tmpPath), 0);
        } else if (err == 0) {
            lost = CheckOpened(watch, tmpPath, facts);
            if (facts.ChangedNs != watch.LastChangedNs) watch.WrittenOutside = true;
        }
        // Any other failure to look is left to the cut and the rename.
        if (lost.Lost) {
            result.Lost = true;
            result.Why = lost.Why;
            try {
                DropRecordsPast(*run.Jobs, run.RunSection, lost.KeepBelow);
                result.Why += ". Their records are dropped: press Go to copy them again";
            } catch (const std::exception& error) {
                result.Why +=
                    ". " + std::string(error.what()) + ", so their records could not be dropped";
            }
        }
    }
    if (watch.WrittenOutside && !result.Lost) {
        result.WrittenOutside = true;
        result.Note = "Another program wrote into the temporary file " + Quoted(tmpPath) +
                      " during the run: its bytes may not all be the sources'.";
    }
    UnpinTmp(files, watch);
    return result;
}

}  // namespace tavrel
