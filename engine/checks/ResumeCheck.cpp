/*
 * Checks, before a resumed run relies on its recorded blocks, that the .tmp and the sources hold
 * the same bytes. SampleRecordedBlock takes a short piece of one recorded block, and
 * CheckSourcesAtGo reads the same range from the opened sources and hashes it. JudgeSample then
 * counts one vote per distinct file, and ProblemText turns the verdict into the refusal, where
 * empty text lets the run go on. CompareWithSample and LateSourceText do the same job for a single
 * source that is compared later.
 */
#include "ResumeCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "BoundedTasks.h"
#include "FileLayer.h"
#include "SameFile.h"

namespace tavrel {

namespace {

// How many recorded blocks are looked at in the .tmp for one with data.
constexpr size_t kCandidates = 16;

// Fills the whole of `bytes`, whose size the caller has set, since one pread may return less than
// asked. The end of the file counts as a failure, so a sample never ends in filler zeros that were
// not read.
bool ReadTmp(int fd, std::string& bytes, int64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<RecordedSample> SampleRecordedBlock(
    const std::string& tmpPath, const std::vector<std::pair<int64_t, uint32_t>>& recorded) {
    return SampleRecordedBlock(tmpPath, recorded.size(),
                               [&recorded](size_t index) { return recorded[index]; });
}

// `at` is called for indexes below `count` and only during this call. No records, a .tmp that
// cannot be opened (a symbolic link included) and no readable candidate all give nothing.
std::optional<RecordedSample> SampleRecordedBlock(
    const std::string& tmpPath, size_t count,
    const std::function<std::pair<int64_t, uint32_t>(size_t)>& at) {
    if (count == 0) return std::nullopt;
    const int fd = ::open(tmpPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::optional<RecordedSample> chosen;
    // Spread over the recorded blocks, from the last one back: the start of
    // many files (a partition table, a header) is the same across versions.
    const size_t step = std::max<size_t>(1, count / kCandidates);
    // With 100 records the step is 100 / 16 = 6, so the looks go to 99, 93, 87 and so on down to
    // 9. With 10 records the step is 1 and all of them can be looked at.
    size_t index = count - 1;
    for (size_t taken = 0; taken < kCandidates; ++taken) {
        const auto [offset, length] = at(index);
        // A last block shorter than kSampleBytes is sampled whole.
        RecordedSample sample{offset, std::string(std::min(length, kSampleBytes), '\0')};
        if (ReadTmp(fd, sample.Bytes, offset)) {
            const bool allZero = std::all_of(sample.Bytes.begin(), sample.Bytes.end(),
                                             [](char c) { return c == 0; });
            // An all-zero piece is only a fallback, because a hole in the .tmp reads as zeros too
            // and would prove little. The first readable one is kept until a piece with data
            // replaces it and ends the search.
            if (!chosen || !allZero) chosen = std::move(sample);
            if (!allZero) break;
        }
        // The index is unsigned: subtracting past zero would wrap to a huge value.
        if (index < step) break;
        index -= step;
    }
    ::close(fd);
    return chosen;
}

// `buffer` must have room for the whole sample. A failed read is reported apart from a difference,
// so that an I/O error is not taken for other contents.
SampleMatch CompareWithSample(FileLayer& files, int fd, char* buffer,
                              const RecordedSample& sample) {
    const auto length = static_cast<uint32_t>(sample.Bytes.size());
    if (!files.ReadAt(fd, buffer, length, sample.Offset)) return SampleMatch::Unread;
    return std::memcmp(buffer, sample.Bytes.data(), length) == 0 ? SampleMatch::Same
                                                                 : SampleMatch::Different;
}

// The lists in the result hold indexes into `readings`, not row numbers. If two files read X and
// one reads Y, a .tmp with Y gives TmpDiffers, and a .tmp with X gives SourcesDiffer.
SampleJudgement JudgeSample(const std::vector<SampleReading>& readings, const BlockSum& tmpSum) {
    // The first reading of each file that was read.
    std::vector<size_t> files;
    for (size_t i = 0; i < readings.size(); ++i) {
        if (!readings[i].Sum) continue;
        // Two rows that lead to one file get one vote; otherwise a file listed twice could outvote
        // the others.
        const bool seen = std::any_of(files.begin(), files.end(), [&](size_t j) {
            return readings[j].File == readings[i].File;
        });
        if (!seen) files.push_back(i);
    }
    SampleJudgement judged;
    for (const size_t i : files)
        (*readings[i].Sum == tmpSum ? judged.Backing : judged.Differing).push_back(i);
    // This is also the way out when no source could be read: both lists are empty then, and
    // nothing speaks against the .tmp.
    if (judged.Differing.empty()) return judged;
    // The largest group of files that read alike, when it is a strict
    // majority of two files or more.
    std::vector<size_t> majority;
    for (const size_t i : files) {
        std::vector<size_t> alike;
        for (const size_t j : files)
            if (*readings[j].Sum == *readings[i].Sum) alike.push_back(j);
        // Among groups of equal size the first stays, which does no harm: a tie cannot pass the
        // strict majority test below.
        if (alike.size() > majority.size()) majority = std::move(alike);
    }
    // Two of three decide (4 > 3), two of four do not (4 > 4 fails). A lone file would pass the
    // second test (2 > 1), so the first one demands at least two.
    const bool decides = majority.size() >= 2 && majority.size() * 2 > files.size();
    if (!decides) {
        judged.What = SampleJudgement::Kind::Unsure;
    } else if (*readings[majority.front()].Sum == tmpSum) {
        judged.What = SampleJudgement::Kind::SourcesDiffer;
    } else {
        judged.What = SampleJudgement::Kind::TmpDiffers;
        judged.Majority = std::move(majority);
    }
    return judged;
}

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// "Source 3 "/c/f"" or "Sources 1 "/a/f" and 3 "/c/f"".
std::string Named(const std::vector<SampleReading>& readings, const std::vector<size_t>& which,
                  bool capital) {
    std::vector<std::string> names;
    for (const size_t i : which)
        names.push_back(std::to_string(readings[i].Row) + " " + Quoted(readings[i].Path));
    return std::string(capital ? "S" : "s") + (which.size() == 1 ? "ource " : "ources ") +
           JoinAnd(names);
}

// "sources 1 and 2", without their paths.
std::string Numbers(const std::vector<SampleReading>& readings, const std::vector<size_t>& which) {
    std::vector<std::string> rows;
    for (const size_t i : which) rows.push_back(std::to_string(readings[i].Row));
    return (which.size() == 1 ? "source " : "sources ") + JoinAnd(rows);
}

// Takes how many sources the sentence is about, not a row number.
std::string Holds(size_t count) {
    return count == 1 ? " holds" : " hold";
}

// Meant to follow Holds(). The later "the same bytes as them" in the messages refers back to the
// copied blocks named here.
std::string Copied(const RecordedSample& sample) {
    return " other bytes than the blocks this job has already copied (at offset " +
           std::to_string(sample.Offset) + ")";
}

constexpr const char* kNobodyCanTell =
    "Tavrel cannot tell which is right. Add another copy of the file so that a majority of the "
    "sources can tell, or delete the saved job to start afresh.";

// SourcesDiffer always comes with a backer, as its majority matches the .tmp, and TmpDiffers with
// a majority of two or more, so "agree with each other" fits.
std::string ProblemText(const std::vector<SampleReading>& readings, const SampleJudgement& judged,
                        const RecordedSample& sample, const std::string& tmpPath) {
    const std::vector<size_t>& differing = judged.Differing;
    const std::vector<size_t>& backing = judged.Backing;
    switch (judged.What) {
        case SampleJudgement::Kind::Agree:
            return {};
        case SampleJudgement::Kind::SourcesDiffer:
            return Named(readings, differing, true) + Holds(differing.size()) + Copied(sample) +
                   ", while " + Numbers(readings, backing) + Holds(backing.size()) +
                   " the same bytes as them: " +
                   (differing.size() == 1
                        ? "it is another file of the same name and size. Remove it"
                        : "they are other files of the same name and size. Remove them") +
                   " from the sources, or delete the saved job to start afresh.";
        case SampleJudgement::Kind::TmpDiffers: {
            std::string text = "The job's temporary file " + Quoted(tmpPath) +
                               " holds other bytes at offset " + std::to_string(sample.Offset) +
                               " than " + Numbers(readings, judged.Majority) +
                               ", which agree with each other";
            if (!backing.empty())
                text += ", while " + Named(readings, backing, false) + Holds(backing.size()) +
                        " the same bytes as the .tmp";
            return text +
                   ": the blocks it has recorded cannot all be trusted. A recheck reads them "
                   "again from the sources and drops those that no majority backs, so that "
                   "they are copied again.";
        }
        case SampleJudgement::Kind::Unsure:
            // A lone source needs its own wording, as the general one would say that it disagrees
            // with others. Two or more differing files without a backer do disagree here: had they
            // all read alike, they would have been a majority.
            if (backing.empty() && differing.size() == 1)
                return Named(readings, differing, true) + Holds(1) + Copied(sample) +
                       ", and there is no other source to compare: either the source or the "
                       ".tmp holds wrong bytes. " +
                       kNobodyCanTell;
            return Named(readings, differing, true) + Holds(differing.size()) + Copied(sample) +
                   (backing.empty() ? ", and they disagree with each other too"
                                    : ", and " + Named(readings, backing, false) +
                                          Holds(backing.size()) + " the same bytes as them") +
                   ": " + kNobodyCanTell;
    }
    return {};
}

}  // namespace

// `opened` has one entry per row. A row that is not opened, does not answer by the deadline, has
// another size or cannot be read casts no vote, and causes no refusal by itself.
SourcesAtGo CheckSourcesAtGo(FileLayer& files, const std::vector<SourceRow>& rows,
                             const std::vector<bool>& opened, int64_t jobSize,
                             const RecordedSample& sample, const std::string& tmpPath,
                             std::chrono::steady_clock::time_point deadline) {
    SourcesAtGo found;
    // Each row is read on a thread of its own, all at once: a share that
    // hangs holds Go no longer than the deadline, and its worker compares
    // when it opens.
    struct Looked {
        std::optional<FileFacts> Facts;
        std::optional<BlockSum> Sum;
    };
    std::vector<std::function<Looked()>> tasks;
    std::vector<size_t> asked;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!opened[i]) continue;
        asked.push_back(i);
        // The row's values and the sample are copied into the task, which can still be running
        // after the deadline, when this call has returned. The file layer is held by reference and
        // has to outlive it.
        tasks.push_back([&files, source = rows[i].Source(), jobSize, sample, calls = rows[i].CallsOut] {
            const CallOut out(calls);
            Looked looked;
            const auto length = static_cast<uint32_t>(sample.Bytes.size());
            // Allocated before the open, so that a failure here leaves no descriptor to close.
            ReadBuffer buffer = files.NewReadBuffer(static_cast<int32_t>(length));
            if (!buffer) return looked;
            int64_t size = 0;
            const int fd = files.OpenSource(source, size);
            if (fd < 0) return looked;
            FileFacts facts;
            // The facts are kept even if the size or the read then fails, as they come from the
            // open file itself.
            if (files.FactsOf(fd, facts) == 0) looked.Facts = facts;
            if (size == jobSize && files.ReadAt(fd, buffer.get(), length, sample.Offset))
                looked.Sum = Sha256Of(buffer.get(), length);
            files.CloseSource(fd);
            return looked;
        });
    }
    const std::vector<std::optional<Looked>> answers = RunBounded(std::move(tasks), deadline);
    std::vector<SampleReading> readings;
    std::vector<SourceFile> sources;
    for (size_t i = 0; i < rows.size(); ++i) {
        readings.push_back({static_cast<int>(i + 1), rows[i].Path, 0, std::nullopt});
        sources.push_back({rows[i].Path, std::nullopt});
    }
    // Answers follow the order of the tasks, not of the rows. If rows 0 and 2 were opened, `asked`
    // is {0, 2} and answers[1] belongs to readings[2].
    for (size_t k = 0; k < asked.size(); ++k) {
        if (!answers[k]) continue;
        readings[asked[k]].Sum = answers[k]->Sum;
        sources[asked[k]].Facts = answers[k]->Facts;
    }
    // Has to wait for the facts gathered above. JudgeSample treats rows with an equal number as
    // one file.
    const std::vector<int> distinct = DistinctFiles(sources);
    for (size_t i = 0; i < readings.size(); ++i) readings[i].File = distinct[i];

    const BlockSum tmpSum = Sha256Of(sample.Bytes.data(), sample.Bytes.size());
    const SampleJudgement judged = JudgeSample(readings, tmpSum);
    found.Problem = ProblemText(readings, judged, sample, tmpPath);
    // StartRun marks the refusal as recheckable on this verdict alone.
    found.TmpDiffers = judged.What == SampleJudgement::Kind::TmpDiffers;
    // Takes every row whose bytes match, also a second row for the same file, while Backing holds
    // one row per file.
    for (const SampleReading& reading : readings)
        if (reading.Sum && *reading.Sum == tmpSum) found.Compared.insert(reading.Path);
    for (const size_t i : judged.Backing)
        found.Backers.push_back("source " + std::to_string(readings[i].Row) + " " +
                                Quoted(readings[i].Path));
    return found;
}

// Two backers outvote the late source, so it is called another file. One backer makes it one
// against one, which stays undecided, as in JudgeSample.
std::string LateSourceText(const std::string& path, const RecordedSample& sample,
                           const std::vector<std::string>& backers) {
    std::string text = "The source " + Quoted(path) + " holds" + Copied(sample);
    if (backers.size() >= 2)
        return text + ", while " + JoinAnd(backers) +
               " hold the same bytes as them: it is another file of the same name and size. It "
               "was not used.";
    if (backers.empty())
        return text +
               ", and no other source could be compared with them: Tavrel cannot tell which is "
               "right, so it was not used.";
    return text + ", and " + backers.front() +
           " holds the same bytes as them: Tavrel cannot tell which is right, so it was not "
           "used. Add another copy of the file so that a majority of the sources can tell.";
}

}  // namespace tavrel
