// Compare mode with real workers: a block is recorded only when two
// different sources read the same bytes for it.
#include "BlockVote.h"
#include "EngineFixture.h"
#include "SavedJobs.h"
#include "SourceWorker.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;
constexpr size_t kBlocks = 8;

class CompareTest : public EngineTest {
protected:
    StartResult StartCompare(const std::vector<std::string>& paths) {
        return Start(paths, kBlockKb, 0, "Job_1", [](StartInput& input) { input.Compare = true; });
    }

    // Every recorded block holds exactly these bytes in the .tmp.
    void ExpectRecordsHold(const std::string& bytes) {
        const std::string tmp = ReadFile(DataPath("data.bin.tmp"));
        for (const auto& [offset, length] : Records(bytes.size(), kBlock)) {
            ASSERT_LE(static_cast<size_t>(offset) + static_cast<size_t>(length), tmp.size());
            EXPECT_EQ(tmp.compare(static_cast<size_t>(offset), static_cast<size_t>(length), bytes,
                                  static_cast<size_t>(offset), static_cast<size_t>(length)),
                      0)
                << "a record of bytes no two sources agree on, at " << offset;
        }
    }

    const std::string good = PatternBytes(kBlocks * kBlock + 999, 5);
    static constexpr size_t kBadBlock = 5;

    std::string Liar() const {
        std::string bytes = good;
        bytes[kBadBlock * kBlock + 100] ^= 0x5a;
        return bytes;
    }
};

// The lying copy reads first, so that it votes on every block the honest
// ones do not hold: it is outvoted on the one block it differs in, the file
// is right, and the run names it.
TEST_F(CompareTest, ThreeSourcesOutvoteTheOneThatDiffers) {
    const std::string a = Source("a/data.bin", good);
    const std::string b = Source("b/data.bin", good);
    const std::string liar = Source("c/data.bin", Liar());
    files.SetRule(a, {.BlockReads = true});
    files.SetRule(b, {.BlockReads = true});
    ASSERT_EQ(StartCompare({a, b, liar}).Outcome, StartOutcome::Started);
    // a and b hold at most the first three blocks; the liar reads all others.
    ASSERT_TRUE(WaitUntil(run, [&] { return files.ReadsOf(liar) >= int{kBlocks} + 1 - 2; }));
    ASSERT_TRUE(files.WaitBlockedReads(2));
    files.ReleaseReads();
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Complete) << end.Message << end.VoteReport;
    EXPECT_EQ(ReadFile(DataPath("data.bin")), good);
    EXPECT_NE(end.VoteReport.find("Source 3 \"" + liar + "\" was outvoted"), std::string::npos)
        << end.VoteReport;
    EXPECT_NE(end.VoteReport.find("offset " + std::to_string(kBadBlock * kBlock)),
              std::string::npos)
        << end.VoteReport;
    EXPECT_EQ(end.VoteReport.find("Source 1"), std::string::npos) << end.VoteReport;
    EXPECT_EQ(logs[2]->States().back(), kStateOutvoted);
    EXPECT_EQ(logs[0]->States().back(), kStateDone);
    EXPECT_EQ(logs[1]->States().back(), kStateDone);
    // Each block written once; the rows count what they wrote.
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(good.size()));
}

// Two voters that disagree on a block: it is never recorded, every other
// block is, and the run names the block and both sources. Rows that list
// the same path are one voter: two rows of the liar must not outvote the
// honest copy.
TEST_F(CompareTest, ABlockNoTwoSourcesAgreeOnIsNotRecorded) {
    const std::string a = Source("a/data.bin", good);
    const std::string liar = Source("c/data.bin", Liar());
    const std::vector<std::vector<std::string>> cases = {{a, liar}, {liar, a}, {liar, liar, a}};
    for (int round = 0; round < 3; ++round) {
        for (const auto& rows : cases) {
            SCOPED_TRACE(::testing::Message() << "round " << round << ", rows " << rows.size()
                                              << ", first " << rows.front());
            jobs->EraseSection("Job_1");
            fs::remove(DataPath("data.bin.tmp"));
            ASSERT_EQ(StartCompare(rows).Outcome, StartOutcome::Started);
            const EndResult end = Finish();
            EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
            const auto records = Records(good.size(), kBlock);
            EXPECT_EQ(records.count(kBadBlock * kBlock), 0u);
            EXPECT_EQ(records.size(), kBlocks);  // the other 8 of 9 blocks
            ExpectRecordsHold(good);
            EXPECT_FALSE(fs::exists(DataPath("data.bin")));
            const std::string report = end.VoteReport;
            EXPECT_NE(report.find("Sources disagree at offset " +
                                  std::to_string(kBadBlock * kBlock) + ": "),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find(a), std::string::npos) << report;
            EXPECT_NE(report.find(liar), std::string::npos) << report;
        }
    }
}

// A copy listed a second time under another spelling of its path, through a
// symbolic link or through a hard link is still one file: it must never
// outvote the honest copy. Listed beside the honest copy alone it leaves no
// two different sources, so Go refuses.
TEST_F(CompareTest, OneFileUnderTwoNamesIsOneVoter) {
    const std::string a = Source("c1/data.bin", good);
    const std::string liar = Source("c2/data.bin", Liar());
    fs::create_directories(dir / "links");
    fs::create_symlink(liar, dir / "links/data.bin");
    fs::create_hard_link(liar, dir / "c2/hard.bin");
    const std::string aliases[] = {dir / "c2//data.bin", dir / "c2/./data.bin",
                                   dir / "links/data.bin", dir / "c2/hard.bin"};
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        fs::remove(DataPath("data.bin"));
        ASSERT_EQ(StartCompare({a, liar, alias}).Outcome, StartOutcome::Started);
        const EndResult end = Finish();
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete) << end.VoteReport;
        EXPECT_FALSE(fs::exists(DataPath("data.bin")));
        EXPECT_EQ(Records(good.size(), kBlock).count(kBadBlock * kBlock), 0u);
        ExpectRecordsHold(good);

        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        const StartResult alone = StartCompare({liar, alias});
        EXPECT_EQ(alone.Outcome, StartOutcome::Refused);
        EXPECT_NE(alone.Reason.find("at least two different sources"), std::string::npos)
            << alone.Reason;
    }
}

// A row that is down at Go and opens later, in its worker, as the same file
// as another row's: it votes with that row, never beside it. When that
// leaves a single file, the run stops and says why.
TEST_F(CompareTest, ARowThatOpensLateAsTheSameFileJoinsItsVoter) {
    const std::string a = Source("c1/data.bin", good);
    const std::string liar = Source("c2/data.bin", Liar());
    fs::create_hard_link(liar, dir / "c2/hard.bin");
    const std::string late = dir / "c2/hard.bin";
    for (const bool withHonest : {true, false}) {
        SCOPED_TRACE(withHonest ? "beside the honest copy" : "beside its twin alone");
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        fs::remove(DataPath("data.bin"));
        files.SetRule(late, {.FailOpen = true});
        std::vector<std::string> rows{liar, late};
        if (withHonest) rows.insert(rows.begin(), a);
        ASSERT_EQ(StartCompare(rows).Outcome, StartOutcome::Started);
        // Every present voter has read the block the two files disagree on
        // (or, alone, every block): the late row would decide it.
        const int liarVoter = withHonest ? 1 : 0;
        ASSERT_TRUE(WaitUntil(run, [&] {
            std::lock_guard queueLock(run.QueueLock);
            const int64_t offset = kBadBlock * kBlock;
            return run.Votes.HasVoted(offset, liarVoter) &&
                   (!withHonest || run.Votes.HasVoted(offset, 0));
        }));
        files.SetRule(late, {});
        const EndResult end = Finish();
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete) << end.VoteReport;
        EXPECT_FALSE(fs::exists(DataPath("data.bin")));
        EXPECT_EQ(Records(good.size(), kBlock).count(kBadBlock * kBlock), 0u);
        ExpectRecordsHold(good);
        if (withHonest) {
            EXPECT_NE(end.VoteReport.find("\"" + late + "\" is the same file as source 2"),
                      std::string::npos)
                << end.VoteReport;
        } else {
            EXPECT_NE(end.RunError.find("at least two different sources"), std::string::npos)
                << end.RunError;
        }
    }
}

// One distinct source can confirm nothing: Go refuses before writing.
TEST_F(CompareTest, OneDistinctSourceIsRefusedAtGo) {
    const std::string a = Source("a/data.bin", good);
    for (const auto& rows : {std::vector<std::string>{a}, std::vector<std::string>{a, a}}) {
        const StartResult start = StartCompare(rows);
        EXPECT_EQ(start.Outcome, StartOutcome::Refused);
        EXPECT_NE(start.Reason.find("at least two different sources"), std::string::npos);
        EXPECT_FALSE(jobs->SectionExists("Job_1"));
    }
}

// The job keeps the setting: Go writes it, Load reads it, a Go without it
// turns it off; a section that never compared never gets the key.
TEST_F(CompareTest, TheJobKeepsTheSetting) {
    const std::string a = Source("a/data.bin", good);
    const std::string b = Source("b/data.bin", good);
    ASSERT_EQ(Start({a, b}, kBlockKb).Outcome, StartOutcome::Started);
    run.StopRequested.store(true);
    Finish();
    EXPECT_EQ(jobs->ReadString("Job_1", kCompareKey, "missing"), "missing");
    ASSERT_EQ(StartCompare({a, b}).Outcome, StartOutcome::Started);
    EXPECT_EQ(jobs->ReadString("Job_1", kCompareKey, ""), "1");
    EXPECT_TRUE(LoadSavedJob(*jobs, "Job_1").Compare);
    run.StopRequested.store(true);
    Finish();
    ASSERT_EQ(Start({a, b}, kBlockKb).Outcome, StartOutcome::Started);
    EXPECT_FALSE(LoadSavedJob(*jobs, "Job_1").Compare);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), good);
}

TEST(VoteTest, VerdictsOfBallots) {
    const BlockSum x = Sha256Of("x", 1);
    const BlockSum y = Sha256Of("y", 1);
    const BlockSum z = Sha256Of("z", 1);
    struct Case {
        std::vector<Vote> Earlier;
        Vote Mine;
        int Voters;
        VoteVerdict::Kind Expected;
        std::vector<int> Outvoted;
    };
    const Case cases[] = {
        {{}, {0, x}, 3, VoteVerdict::Kind::Pending, {}},
        {{{0, x}}, {1, x}, 3, VoteVerdict::Kind::Confirmed, {}},
        {{{0, x}}, {1, y}, 3, VoteVerdict::Kind::Pending, {}},
        {{{0, x}, {1, y}}, {2, y}, 3, VoteVerdict::Kind::Confirmed, {0}},
        {{{0, x}, {1, y}}, {2, z}, 3, VoteVerdict::Kind::Undecided, {}},
        {{{0, x}}, {1, y}, 2, VoteVerdict::Kind::Undecided, {}},
        {{{0, x}, {1, y}, {2, z}}, {3, x}, 5, VoteVerdict::Kind::Confirmed, {1, 2}},
    };
    for (const Case& c : cases) {
        const VoteVerdict verdict = DecideVotes(c.Earlier, c.Mine, c.Voters);
        EXPECT_EQ(verdict.What, c.Expected);
        EXPECT_EQ(verdict.Outvoted, c.Outvoted);
    }
    // The digest is SHA-256 itself.
    const BlockSum abc = Sha256Of("abc", 3);
    EXPECT_EQ(abc[0], 0xba);
    EXPECT_EQ(abc[31], 0xad);
}

}  // namespace
}  // namespace tavrel::test
