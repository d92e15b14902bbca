/*
 * Compares a saved job's recorded blocks in the .tmp with the same ranges in its sources, and
 * erases the records of blocks that lose the vote. RecheckJob turns away a job with nothing to
 * check, has RecheckReads take the digests, then judges block by block. Erasing waits until all
 * blocks are judged, and a stopped check returns before that point. The list of disputed blocks
 * drives both the erasing and the sentences in the result's text.
 */
#include "Recheck.h"

#include <chrono>
#include <optional>
#include <set>

#include "BlockKey.h"
#include "BlockPlan.h"
#include "BlockVote.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "PathParts.h"
#include "RecheckReads.h"
#include "SameFile.h"
#include "SavedJobs.h"
#include "StartRun.h"

namespace tavrel {

namespace {

// At most this many disputed blocks are described one by one.
constexpr size_t kDescribedBlocks = 10;

// Row stays with the path when duplicates are removed, so the text and the result name sources by
// their place in the saved job, not by their index here.
struct Source {
    int Row = 0;  // 1-based, the first row with this path
    std::string Path;
};

using Sums = RecheckSums;

// {1, 3, 4} gives "sources 1, 3 and 4", and {2} gives "source 2". Callers pass a list that is not
// empty, since an empty one would leave the bare word "sources".
std::string Rows(const std::vector<int>& rows) {
    std::string text = rows.size() == 1 ? "source " : "sources ";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += i + 1 == rows.size() ? " and " : ", ";
        text += std::to_string(rows[i]);
    }
    return text;
}

// Needs at least one differing source; RecheckJob words a disputed block without one itself.
std::string Describe(const RecheckedBlock& block) {
    std::string text = "At offset " + std::to_string(block.Offset) + ", " + Rows(block.Differing) +
                       (block.Differing.size() == 1 ? " holds" : " hold") +
                       " other bytes than the .tmp";
    if (!block.Backing.empty())
        text += ", which " + Rows(block.Backing) + (block.Backing.size() == 1 ? " backs" : " back");
    text += block.Dropped ? "; its record is dropped." : "; the majority backs the .tmp.";
    return text;
}

// Sources that turned out to be one file (a hard or symbolic link, another
// spelling of the path) back the .tmp once: each file keeps its first
// source's row and name, with the digests any of its sources read.
std::vector<Sums> OneReadingPerFile(std::vector<Source>& sources,
                                    const std::vector<FileReading>& readings) {
    std::vector<SourceFile> known;
    for (size_t s = 0; s < sources.size(); ++s)
        known.push_back({sources[s].Path, readings[s].Opened});
    // The loop below relies on files being numbered in order of first appearance: {0, 1, 0} keeps
    // the first two sources and merges the third into the first. A number equal to kept.size()
    // therefore means a file not met before.
    const std::vector<int> files = DistinctFiles(known);
    std::vector<Source> kept;
    std::vector<Sums> sums;
    for (size_t s = 0; s < sources.size(); ++s) {
        const auto file = static_cast<size_t>(files[s]);
        if (file == kept.size()) {
            kept.push_back(sources[s]);
            sums.push_back(readings[s].Sums);
            continue;
        }
        Sums& merged = sums[file];
        // Only gaps are filled: a block the first path failed to read can come from a later path,
        // but a digest already there is kept.
        for (size_t i = 0; i < merged.size(); ++i)
            if (!merged[i]) merged[i] = readings[s].Sums[i];
    }
    sources = std::move(kept);
    return sums;
}

RecheckResult Refused(std::string text) {
    RecheckResult result;
    result.What = RecheckResult::Outcome::Refused;
    result.Text = std::move(text);
    return result;
}

}  // namespace

RecheckResult RecheckJob(const RecheckInput& input) {
    FileLayer& files = input.Files ? *input.Files : DefaultFileLayer();
    JobFile& jobs = *input.Jobs;
    const std::string& section = input.Section;
    if (!jobs.SectionExists(section)) return Refused("There is no saved job " + section + ".");
    const std::string fileName = jobs.ReadString(section, "fname", "");
    if (!TargetNameProblem(fileName).empty())
        return Refused("The saved job " + section + " names no usable file.");
    // Both halves pass through uint32_t so that a low half stored as a negative number is not
    // sign-extended into the high half: zl = -1 with zh = 0 gives 4294967295, not -1.
    const auto low = static_cast<uint32_t>(jobs.ReadInteger(section, "zl", 0));
    const auto high = static_cast<uint32_t>(jobs.ReadInteger(section, "zh", 0));
    const auto size = static_cast<int64_t>((uint64_t{high} << 32) | low);
    const int32_t blockKb = jobs.ReadInteger(section, "cs2", 4096);
    if (size <= 0 || !BlockSizeUsable(blockKb))
        return Refused("The saved job " + section + " holds no usable size or block size.");
    // Kilobytes to bytes: the default of 4096 becomes 4194304. The shift comes after
    // BlockSizeUsable has accepted the value.
    const auto blockBytes = static_cast<uint32_t>(blockKb) << 10;
    const std::string finalPath = JoinPath(input.DataDir, fileName);
    const std::string tmpPath = TmpPathOf(finalPath);
    const int64_t tmpSize = files.FileSize(tmpPath);
    if (tmpSize < 0)
        return Refused("The saved job " + section + " has no temporary file \"" + tmpPath +
                       "\" to check.");

    // The blocks that Go would count as done: walked by their records, so a
    // section that claims an absurd size costs no more than its records.
    std::vector<RecheckBlock> blocks;
    // A record whose block ends past the .tmp's end is left out of the check, and its record is
    // not touched here.
    for (const auto& [offset, length] : RecordedRanges(jobs, section, size, blockBytes))
        if (tmpSize >= offset + static_cast<int64_t>(length)) blocks.push_back({offset, length});
    if (blocks.empty())
        return Refused("The saved job " + section + " records no block yet: nothing to check.");

    std::vector<Source> sources;
    const LoadedJob job = LoadSavedJob(jobs, section);
    // Rows count every saved entry, also the empty and repeated ones that are skipped: for the
    // paths A, A, B the sources kept are rows 1 and 3.
    for (size_t i = 0; i < job.Sources.size(); ++i) {
        bool seen = false;
        for (const Source& source : sources)
            seen = seen || PlainPath(source.Path) == PlainPath(job.Sources[i]);
        if (!seen && !job.Sources[i].empty())
            sources.push_back({static_cast<int>(i + 1), job.Sources[i]});
    }
    if (sources.empty()) return Refused("The saved job " + section + " lists no sources.");

    // Every file in a thread of its own: a slow share delays only itself,
    // and one that hangs is given up.
    RecheckReadsInput reads;
    reads.Files = &files;
    for (const Source& source : sources)
        reads.ToRead.push_back({source.Path, size, {tmpPath, finalPath}});
    // The .tmp must go in last: readings come back in this order, so back() is its reading and the
    // others line up with the sources by index.
    reads.ToRead.push_back({tmpPath, -1, {}});  // as long as its furthest block
    reads.Blocks = blocks;
    reads.BlockBytes = blockBytes;
    reads.Patience = input.Patience;
    reads.Stop = input.Stop;
    std::optional<std::vector<FileReading>> readings = RecheckReads(reads);
    // A .tmp that was given up must end the check here. Its missing digests would otherwise count
    // as unreadable blocks below, and their records would be dropped.
    if (!readings || readings->back().GivenUp) {
        RecheckResult result;
        result.What = RecheckResult::Outcome::Stopped;
        result.Text = readings ? "The check of " + section + " was stopped: the temporary file \"" +
                                     tmpPath + "\" did not answer; no record was dropped."
                               : "The check of " + section + " was stopped; no record was dropped.";
        return result;
    }
    const Sums tmpSums = readings->back().Sums;
    readings->pop_back();
    // Collected before OneReadingPerFile shrinks the sources, because the readings match them by
    // index only until then. A path that hung is thus reported even when another path to the same
    // file answered.
    std::vector<int> unanswered;
    for (size_t s = 0; s < sources.size(); ++s)
        if ((*readings)[s].GivenUp) unanswered.push_back(sources[s].Row);
    std::vector<Sums> sums = OneReadingPerFile(sources, *readings);

    RecheckResult result;
    result.What = RecheckResult::Outcome::Checked;
    result.BlocksChecked = static_cast<int64_t>(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        RecheckedBlock checked;
        checked.Offset = blocks[i].Offset;
        for (size_t s = 0; s < sources.size(); ++s) {
            // A source that could not give this block has no vote. When the .tmp itself gave no
            // digest, each source that did read the block counts as differing.
            const std::optional<BlockSum>& sum = sums[s][i];
            if (!sum) continue;
            (tmpSums[i] && *sum == *tmpSums[i] ? checked.Backing : checked.Differing)
                .push_back(sources[s].Row);
        }
        // With three sources read, two backing keep the record (4 > 3); with two read, one backing
        // drops it (2 <= 2). A block that neither the .tmp nor a source could give falls through
        // to the vote and is dropped.
        const size_t read = checked.Backing.size() + checked.Differing.size();
        if (read == 0 && tmpSums[i]) {
            ++result.BlocksUnread;  // nobody can say: the record stays
            continue;
        }
        // The .tmp's bytes stay only with a strict majority of the sources
        // read behind them; a tie is copied again.
        checked.Dropped = !tmpSums[i] || checked.Backing.size() * 2 <= read;
        // A block that keeps its record is still listed when a minority differs, so the text can
        // name those sources.
        if (checked.Dropped || !checked.Differing.empty())
            result.Disputed.push_back(std::move(checked));
    }

    std::string text = "Checked " + std::to_string(blocks.size()) + " recorded blocks of " +
                       section + " (" + fileName + ") against " + std::to_string(sources.size()) +
                       (sources.size() == 1 ? " source." : " sources.");
    result.Unanswered = unanswered;
    if (!unanswered.empty()) {
        std::string rows = Rows(unanswered);
        // Rows begins in lower case, but here its text opens a sentence.
        rows[0] = 'S';
        text += " " + rows +
                " did not answer in time (a share that hangs): only the blocks read before count.";
    }
    // Keys are gathered first so that one EraseKeys call can test each key of the section against
    // the set.
    std::set<std::string> droppedKeys;  // as the store folds them
    for (const RecheckedBlock& block : result.Disputed)
        if (block.Dropped) droppedKeys.insert(std::string(BlockKey("ofs_", block.Offset).View()));
    // One rewrite: every record goes, or none does.
    if (!droppedKeys.empty())
        jobs.EraseKeys(section, [&droppedKeys](const std::string& key, std::string_view) {
            return droppedKeys.count(key) > 0;
        });
    // Set only after EraseKeys has returned: if it raises, no result claims a drop.
    result.Dropped = static_cast<int64_t>(droppedKeys.size());
    size_t described = 0;
    for (const RecheckedBlock& block : result.Disputed) {
        // The counter goes on past the limit, so the sentence after the loop can tell the
        // remainder: 13 disputed blocks give 10 descriptions and "3 more blocks".
        if (described++ < kDescribedBlocks) {
            text += " ";
            // A listed block without a differing source is one that neither the .tmp nor a source
            // could give. Had the .tmp been read, the block would have been skipped as unread or
            // fully backed.
            text += block.Differing.empty()
                        ? "At offset " + std::to_string(block.Offset) +
                              ", the .tmp cannot be read; its record is dropped."
                        : Describe(block);
        }
    }
    if (described > kDescribedBlocks)
        text += " " + std::to_string(described - kDescribedBlocks) + " more blocks are disputed.";
    if (result.Dropped > 0)
        text += " " + std::to_string(result.Dropped) +
                (result.Dropped == 1 ? " record is" : " records are") +
                " dropped: the next Go copies " + (result.Dropped == 1 ? "that block" : "them") +
                " again.";
    else if (result.BlocksUnread == result.BlocksChecked)
        text +=
            " No block could be read from any source, so nothing was checked; no record is "
            "dropped.";
    else
        text += " A majority of the sources backs every block read; no record is dropped.";
    // Only for a partly unread job; when no block at all was read, the branch above has already
    // said so.
    if (result.BlocksUnread > 0 && result.BlocksUnread < result.BlocksChecked)
        text += " " + std::to_string(result.BlocksUnread) +
                " blocks could not be read from any source and keep their records.";
    result.Text = std::move(text);
    return result;
}

}  // namespace tavrel
