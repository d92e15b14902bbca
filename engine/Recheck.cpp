#include "Recheck.h"

#include <optional>
#include <set>
#include <thread>

#include "BlockKey.h"
#include "BlockPlan.h"
#include "BlockVote.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "PathParts.h"
#include "SameFile.h"
#include "SavedJobs.h"
#include "StartRun.h"

namespace tavrel {

namespace {

// At most this many disputed blocks are described one by one.
constexpr size_t kDescribedBlocks = 10;

struct Block {
    int64_t Offset = 0;
    uint32_t Length = 0;
};

struct Source {
    int Row = 0;  // 1-based, the first row with this path
    std::string Path;
};

using Sums = std::vector<std::optional<BlockSum>>;

// What one source gave: a digest per block, and the file it opened first.
struct Reading {
    Sums BlockSums;
    std::optional<FileFacts> File;
};

bool Stopped(const RecheckInput& input) {
    return input.Stop && input.Stop->load();
}

// The digest of every block as one file gives it; a block that cannot be
// read has none. A source must have the job's size (`size`; -1: any size). A failed read is tried
// once more on a fresh open; a file that does not open (or no longer holds the job's file) gives no
// more.
Sums ReadSums(FileLayer& files, const std::string& path, const std::vector<Block>& blocks,
              uint32_t blockBytes, int64_t size, const std::vector<std::string>& notSources,
              const RecheckInput& input, std::optional<FileFacts>* opened = nullptr) {
    Sums sums(blocks.size());
    ReadBuffer buffer = files.NewReadBuffer(static_cast<int32_t>(blockBytes));
    if (!buffer) return sums;
    int fd = -1;
    const auto open = [&] {
        int64_t found = -1;
        fd = files.OpenSource(path, found);
        if (fd < 0) return false;
        FileFacts facts;
        if (opened && !*opened && files.FactsOf(fd, facts) == 0) *opened = facts;
        bool usable = size < 0 || found == size;
        for (const std::string& other : notSources) usable = usable && !files.SameFile(fd, other);
        if (!usable) {
            files.CloseSource(fd);
            fd = -1;
        }
        return usable;
    };
    for (size_t i = 0; i < blocks.size() && !Stopped(input); ++i) {
        for (int attempt = 0; attempt < 2 && !sums[i]; ++attempt) {
            if (fd < 0 && !open()) {
                return sums;
            }
            if (files.ReadAt(fd, buffer.get(), blocks[i].Length, blocks[i].Offset)) {
                sums[i] = Sha256Of(buffer.get(), blocks[i].Length);
            } else {
                files.CloseSource(fd);
                fd = -1;
            }
        }
    }
    if (fd >= 0) files.CloseSource(fd);
    return sums;
}

std::string Rows(const std::vector<int>& rows) {
    std::string text = rows.size() == 1 ? "source " : "sources ";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += i + 1 == rows.size() ? " and " : ", ";
        text += std::to_string(rows[i]);
    }
    return text;
}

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
                                    const std::vector<Reading>& readings) {
    std::vector<SourceFile> known;
    for (size_t s = 0; s < sources.size(); ++s) known.push_back({sources[s].Path, readings[s].File});
    const std::vector<int> files = DistinctFiles(known);
    std::vector<Source> kept;
    std::vector<Sums> sums;
    for (size_t s = 0; s < sources.size(); ++s) {
        const auto file = static_cast<size_t>(files[s]);
        if (file == kept.size()) {
            kept.push_back(sources[s]);
            sums.push_back(readings[s].BlockSums);
            continue;
        }
        Sums& merged = sums[file];
        for (size_t i = 0; i < merged.size(); ++i)
            if (!merged[i]) merged[i] = readings[s].BlockSums[i];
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
    const auto low = static_cast<uint32_t>(jobs.ReadInteger(section, "zl", 0));
    const auto high = static_cast<uint32_t>(jobs.ReadInteger(section, "zh", 0));
    const auto size = static_cast<int64_t>((uint64_t{high} << 32) | low);
    const int32_t blockKb = jobs.ReadInteger(section, "cs2", 4096);
    if (size <= 0 || !BlockSizeUsable(blockKb))
        return Refused("The saved job " + section + " holds no usable size or block size.");
    const auto blockBytes = static_cast<uint32_t>(blockKb) << 10;
    const std::string finalPath = JoinPath(input.DataDir, fileName);
    const std::string tmpPath = finalPath + ".tmp";
    const int64_t tmpSize = files.FileSize(tmpPath);
    if (tmpSize < 0)
        return Refused("The saved job " + section + " has no temporary file \"" + tmpPath +
                       "\" to check.");

    // The blocks that Go would count as done: walked by their records, so a
    // section that claims an absurd size costs no more than its records.
    std::vector<Block> blocks;
    for (const auto& [offset, length] : RecordedRanges(jobs, section, size, blockBytes))
        if (tmpSize >= offset + static_cast<int64_t>(length)) blocks.push_back({offset, length});
    if (blocks.empty())
        return Refused("The saved job " + section + " records no block yet: nothing to check.");

    std::vector<Source> sources;
    const LoadedJob job = LoadSavedJob(jobs, section);
    for (size_t i = 0; i < job.Sources.size(); ++i) {
        bool seen = false;
        for (const Source& source : sources)
            seen = seen || PlainPath(source.Path) == PlainPath(job.Sources[i]);
        if (!seen && !job.Sources[i].empty())
            sources.push_back({static_cast<int>(i + 1), job.Sources[i]});
    }
    if (sources.empty()) return Refused("The saved job " + section + " lists no sources.");

    // Every source in a thread of its own: a slow share delays only itself.
    std::vector<Reading> readings(sources.size());
    Sums tmpSums;
    {
        std::vector<std::thread> readers;
        readers.reserve(sources.size());
        const std::vector<std::string> notSources{tmpPath, finalPath};
        for (size_t s = 0; s < sources.size(); ++s)
            readers.emplace_back([&, s] {
                try {
                    readings[s].BlockSums = ReadSums(files, sources[s].Path, blocks, blockBytes,
                                                     size, notSources, input, &readings[s].File);
                } catch (...) {
                    // A source that cannot be read backs nothing.
                    readings[s].BlockSums = Sums(blocks.size());
                }
            });
        try {
            // A .tmp is as long as its furthest block, not yet the file's size.
            tmpSums = ReadSums(files, tmpPath, blocks, blockBytes, -1, {}, input);
        } catch (...) {
            tmpSums = Sums(blocks.size());
        }
        for (std::thread& reader : readers) reader.join();
    }
    std::vector<Sums> sums = OneReadingPerFile(sources, readings);

    RecheckResult result;
    if (Stopped(input)) {
        result.What = RecheckResult::Outcome::Stopped;
        result.Text = "The check of " + section + " was stopped; no record was dropped.";
        return result;
    }
    result.What = RecheckResult::Outcome::Checked;
    result.BlocksChecked = static_cast<int64_t>(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        RecheckedBlock checked;
        checked.Offset = blocks[i].Offset;
        for (size_t s = 0; s < sources.size(); ++s) {
            const std::optional<BlockSum>& sum = sums[s][i];
            if (!sum) continue;
            (tmpSums[i] && *sum == *tmpSums[i] ? checked.Backing : checked.Differing)
                .push_back(sources[s].Row);
        }
        const size_t read = checked.Backing.size() + checked.Differing.size();
        if (read == 0 && tmpSums[i]) {
            ++result.BlocksUnread;  // nobody can say: the record stays
            continue;
        }
        // The .tmp's bytes stay only with a strict majority of the sources
        // read behind them; a tie is copied again.
        checked.Dropped = !tmpSums[i] || checked.Backing.size() * 2 <= read;
        if (checked.Dropped || !checked.Differing.empty())
            result.Disputed.push_back(std::move(checked));
    }

    std::string text = "Checked " + std::to_string(blocks.size()) + " recorded blocks of " +
                       section + " (" + fileName + ") against " + std::to_string(sources.size()) +
                       (sources.size() == 1 ? " source." : " sources.");
    std::set<std::string> droppedKeys;  // as the store folds them
    for (const RecheckedBlock& block : result.Disputed)
        if (block.Dropped) droppedKeys.insert(std::string(BlockKey("ofs_", block.Offset).View()));
    // One rewrite: every record goes, or none does.
    if (!droppedKeys.empty())
        jobs.EraseKeys(section, [&droppedKeys](const std::string& key, std::string_view) {
            return droppedKeys.count(key) > 0;
        });
    result.Dropped = static_cast<int64_t>(droppedKeys.size());
    size_t described = 0;
    for (const RecheckedBlock& block : result.Disputed) {
        if (described++ < kDescribedBlocks) {
            text += " ";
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
        text += " No block could be read from any source, so nothing was checked; no record is "
                "dropped.";
    else
        text += " A majority of the sources backs every block read; no record is dropped.";
    if (result.BlocksUnread > 0 && result.BlocksUnread < result.BlocksChecked)
        text += " " + std::to_string(result.BlocksUnread) +
                " blocks could not be read from any source and keep their records.";
    result.Text = std::move(text);
    return result;
}

}  // namespace tavrel
