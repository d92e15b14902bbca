// Sources that change where their attributes do not tell (a share's cached
// ones), sources that run out, and a .tmp written by another program: the
// file never takes its name with bytes the sources did not agree on, and no
// run retries for ever.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "EngineFixture.h"
#include "RunChecks.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;

using SourceCheckTest = EngineTest;

void WriteAt(const std::string& path, const std::string& bytes, int64_t offset) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

bool HasProblem(const RowLog& log, const std::string& part) {
    const auto problems = log.Problems();
    return std::any_of(problems.begin(), problems.end(), [&](const std::string& problem) {
        return problem.find(part) != std::string::npos;
    });
}

// Source b's attributes stay as first seen (a share's cache) while the file
// is rewritten in place from its start, once b has given some blocks: early
// in the run, or when the file is nearly done. b is given up, every block it
// gave in this run is copied again from a, and the file is the one the run
// began with, with or without a checksum.
TEST_F(SourceCheckTest, ASourceRewrittenBehindCachedTimesIsCaughtAndItsBlocksCopiedAgain) {
    constexpr size_t kSize = size_t{kBlock} * 40 + 300;  // 41 blocks
    const std::string bytes = PatternBytes(kSize, 91);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = dir / "b/data.bin";
    const struct {
        int afterBlocks;  // blocks b has given when it is rewritten
        size_t rewrite;   // bytes rewritten from its start
        bool checksum;
    } cases[] = {
        {2, kSize / 2, false}, {2, kSize, true}, {14, kSize / 2, false}, {14, kSize / 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.afterBlocks) + " blocks, " +
                     std::to_string(c.rewrite) + " bytes, checksum " + std::to_string(c.checksum));
        fs::remove(DataPath("data.bin"));
        Source("b/data.bin", bytes);
        std::atomic<bool> rewritten{false};
        files.OnTargetSynced = [&] {
            if (static_cast<int>(logs[1]->Reads().size()) < c.afterBlocks ||
                rewritten.exchange(true))
                return;
            WriteAt(b, PatternBytes(c.rewrite, 92), 0);
        };
        files.SetRule(a, {.SlowReadMs = 30});
        files.SetRule(b, {.FrozenFacts = true});
        const auto digest = [&](StartInput& input) {
            if (c.checksum) input.Digest = JobDigest{DigestKind::Sha256, Sha256Hex(bytes), ""};
        };
        ASSERT_EQ(Start({a, b}, kBlockKb, 1, "Job_1", digest).Outcome, StartOutcome::Started);
        const EndResult end = Finish();
        files.OnTargetSynced = nullptr;
        ASSERT_TRUE(rewritten.load());
        ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.RunError << end.Message;
        EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
        EXPECT_EQ(end.Verified.has_value(), c.checksum);
        EXPECT_TRUE(logs[1]->SawState("Changed"));
        EXPECT_TRUE(HasProblem(*logs[1], "changed during the run: it reads otherwise now"));
        EXPECT_FALSE(HasProblem(*logs[0], "changed"));
        EXPECT_GT(files.FreshLooksAt(b), 0);
    }
}

// A source that stays the same is read back too, and that costs it nothing:
// the run completes as before and every source ends "Done".
TEST_F(SourceCheckTest, UnchangedSourcesPassTheirLastLook) {
    const std::string bytes = PatternBytes(size_t{kBlock} * 12 + 5, 93);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b/data.bin", bytes);
    files.SetRule(b, {.FrozenFacts = true});
    ASSERT_EQ(Start({a, b}, kBlockKb, 0).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
    for (const auto& log : logs) {
        EXPECT_EQ(log->States().back(), "Done");
        EXPECT_TRUE(log->Problems().empty());
    }
}

// When no source can deliver the rest (each changed, shrank or reads short
// at the same byte), the run stops by itself and says why for each; a
// source whose reads stop short at varying bytes (a share breaking off) is
// not given up.
TEST_F(SourceCheckTest, WhenNoSourceCanDeliverTheRunStopsAndSaysWhy) {
    constexpr size_t kSize = size_t{kBlock} * 8;
    const std::string bytes = PatternBytes(kSize, 94);
    const std::string a = dir / "a/data.bin";
    const std::string b = dir / "b/data.bin";
    enum class Way { Shrink, Rewrite, EndsShort };
    for (Way way : {Way::Shrink, Way::Rewrite, Way::EndsShort}) {
        SCOPED_TRACE(static_cast<int>(way));
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        Source("a/data.bin", bytes);
        Source("b/data.bin", bytes);
        std::atomic<bool> changed{false};
        files.OnTargetSynced = [&] {
            if (way == Way::EndsShort || changed.exchange(true)) return;
            for (const std::string& path : {a, b}) {
                if (way == Way::Shrink) fs::resize_file(path, kBlock);
                if (way == Way::Rewrite) WriteAt(path, PatternBytes(kSize, 95), 0);
            }
        };
        const int64_t endsAt = way == Way::EndsShort ? 100 : -1;
        files.SetRule(a, {.EndsAt = endsAt});
        files.SetRule(b, {.EndsAt = endsAt});
        ASSERT_EQ(Start({a, b}, kBlockKb, 0).Outcome, StartOutcome::Started);
        const EndResult end = Finish();
        files.OnTargetSynced = nullptr;
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
        EXPECT_TRUE(end.NoSourceLeft);
        EXPECT_EQ(end.RunError.rfind("No source can deliver the rest of the file: \"", 0), 0u)
            << end.RunError;
        const std::string why = way == Way::Shrink    ? "has 65536 bytes, not the job's 524288"
                                : way == Way::Rewrite ? "changed during the run"
                                                      : "reads end at byte 100 of its 524288";
        for (const std::string& path : {a, b})
            EXPECT_NE(end.RunError.find("\"" + path + "\" " + why), std::string::npos)
                << end.RunError;
        // Each says so once.
        for (const auto& log : logs) EXPECT_EQ(log->Problems().size(), 1u);
        // The dropped and the unread blocks are copied by the next Go.
        for (const auto& [offset, length] : Records(kSize, kBlock))
            EXPECT_TRUE(ReadRange(DataPath("data.bin.tmp"), offset, static_cast<size_t>(length)) ==
                        bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    }

    // A few short reads with no error (a share breaking off): retried.
    files.SetRule(a, {.ShortReads = 4});
    files.SetRule(b, {.FailOpen = true});
    jobs->EraseSection("Job_1");
    fs::remove(DataPath("data.bin.tmp"));
    Source("a/data.bin", bytes);
    ASSERT_EQ(Start({a}, kBlockKb, 0).Outcome, StartOutcome::Started);
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Complete) << end.RunError;
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
}

// Files of the kernel's own file systems are refused at Go by name.
TEST_F(SourceCheckTest, GoRefusesFilesOfTheKernel) {
    const std::string good = Source("data.bin", PatternBytes(kBlock, 96));
    for (const std::string& kernel : {std::string("/proc/self/status"),
                                      std::string("/sys/kernel/mm/transparent_hugepage/enabled"),
                                      std::string("/sys/devices/system/cpu/online")}) {
        if (!fs::exists(kernel)) continue;
        SCOPED_TRACE(kernel);
        const StartResult refused = Start({good, kernel}, kBlockKb, 0);
        EXPECT_EQ(refused.Outcome, StartOutcome::Refused);
        EXPECT_EQ(refused.Reason.rfind("Source 2 \"" + kernel + "\" is a file of the kernel", 0),
                  0u)
            << refused.Reason;
        EXPECT_FALSE(jobs->SectionExists("Job_1"));
    }
}

// Another program writes four bytes into the .tmp during a checksum run,
// where the hash has already read it: the file is not called verified; its
// checksum is taken from the disk and does not match. Without a checksum
// the end of the run says so in a note.
TEST_F(SourceCheckTest, ATmpWrittenByAnotherProgramIsNeverCalledVerified) {
    constexpr size_t kSize = size_t{kBlock} * 16;
    const std::string bytes = PatternBytes(kSize, 97);
    const std::string src = Source("data.bin", bytes);
    for (const bool checksum : {true, false}) {
        SCOPED_TRACE(checksum);
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        fs::remove(DataPath("data.bin"));
        std::atomic<int> synced{0};
        files.OnTargetSynced = [&] {
            if (++synced != 8) return;
            // Once the hash has read what is recorded so far.
            if (checksum) WaitUntil(run, [&] { return run.Checks && run.Checks->Hash.CaughtUp(); });
            WriteAt(DataPath("data.bin.tmp"), "\xde\xad\xbe\xef", 100);
        };
        const auto digest = [&](StartInput& input) {
            if (checksum) input.Digest = JobDigest{DigestKind::Sha256, Sha256Hex(bytes), ""};
        };
        ASSERT_EQ(Start({src}, kBlockKb, 0, "Job_1", digest).Outcome, StartOutcome::Started);
        const EndResult end = Finish();
        files.OnTargetSynced = nullptr;
        EXPECT_FALSE(end.Verified.has_value()) << end.RunError << end.Message;
        const auto note = std::find_if(end.Notes.begin(), end.Notes.end(), [](const auto& n) {
            return n.rfind("Another program wrote into the temporary file", 0) == 0;
        });
        EXPECT_NE(note, end.Notes.end());
        if (checksum) {
            EXPECT_EQ(end.Outcome, EndOutcome::ChecksumFailed);
            EXPECT_TRUE(end.Recheckable);
            EXPECT_FALSE(fs::exists(DataPath("data.bin")));
        } else {
            EXPECT_EQ(end.Outcome, EndOutcome::Complete);
        }
    }
}

}  // namespace
}  // namespace tavrel::test
