// The recheck of a saved job: the recorded blocks are read again from the
// sources, and the records of blocks whose bytes in the .tmp no majority of
// the sources backs are dropped.
#include <future>

#include "BlockKey.h"
#include "BoundedTasks.h"
#include "EngineFixture.h"
#include "Recheck.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;
constexpr size_t kBlocks = 6;

class RecheckTest : public EngineTest {
protected:
    const std::string good = PatternBytes(kBlocks * kBlock - 10, 9);

    // The bytes with one byte changed in `block`.
    std::string ChangedIn(size_t block, const std::string& bytes) const {
        std::string changed = bytes;
        changed[block * kBlock + 7] ^= 0x21;
        return changed;
    }

    // A saved job as Go and the workers leave it: every block recorded
    // except those in `unrecorded`, the .tmp holding `tmp`.
    void SaveJob(const std::vector<std::string>& sources, const std::string& tmp,
                 const std::vector<size_t>& unrecorded = {}) {
        jobs->EraseSection("Job_1");
        jobs->WriteInteger("Job_1", "zl", static_cast<int32_t>(good.size()));
        jobs->WriteInteger("Job_1", "zh", 0);
        jobs->WriteInteger("Job_1", "srcn", static_cast<int32_t>(sources.size()));
        jobs->WriteInteger("Job_1", "cs1", 0);
        jobs->WriteInteger("Job_1", "cs2", kBlockKb);
        jobs->WriteString("Job_1", "fname", "data.bin");
        for (size_t i = 0; i < sources.size(); ++i)
            jobs->WriteString("Job_1", "src_" + std::to_string(i), sources[i]);
        for (size_t block = 0; block < kBlocks; ++block) {
            if (std::find(unrecorded.begin(), unrecorded.end(), block) != unrecorded.end())
                continue;
            const auto length =
                static_cast<int32_t>(std::min<size_t>(kBlock, good.size() - block * kBlock));
            jobs->WriteInteger("Job_1", BlockKey("Ofs_", block * kBlock).View(), length);
        }
        WriteFile(DataPath("data.bin.tmp"), tmp);
    }

    RecheckResult Recheck(const std::atomic<bool>* stop = nullptr) {
        RecheckInput input;
        input.Jobs = jobs.get();
        input.Section = "Job_1";
        input.DataDir = data.Path();
        input.Files = &files;
        input.Patience.DeadlineFloor = std::chrono::milliseconds(300);
        input.Stop = stop;
        return RecheckJob(input);
    }
};

TEST_F(RecheckTest, DropsTheBlocksNoMajorityBacks) {
    const std::string g1 = Source("g1/data.bin", good);
    const std::string g2 = Source("g2/data.bin", good);
    const std::string g3 = Source("g3/data.bin", good);
    const std::string liar = Source("l/data.bin", ChangedIn(1, good));
    const std::string missing = dir / "gone/data.bin";
    fs::create_hard_link(liar, dir / "l/hard.bin");
    fs::create_symlink(liar, dir / "l/link.bin");
    struct Case {
        const char* What;
        std::vector<std::string> Sources;
        std::string Tmp;
        std::vector<int64_t> Dropped;       // offsets
        std::vector<int64_t> Disputed;      // offsets, dropped or not
        std::vector<int> DifferingAtFirst;  // rows holding other bytes at the first disputed
    };
    const Case cases[] = {
        {"a planted block, three sound sources",
         {g1, g2, g3},
         ChangedIn(2, good),
         {2 * kBlock},
         {2 * kBlock},
         {1, 2, 3}},
        {"a lying source, a sound .tmp", {g1, liar, g2}, good, {}, {kBlock}, {2}},
        {"the liar's bytes in the .tmp, a tie",
         {liar, g1},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {2}},
        {"a source that is gone reads nothing",
         {g1, missing, liar},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {1}},
        {"the sound bytes outvote the liar's",
         {liar, g1, g2},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {2, 3}},
        {"the same path twice is one source",
         {liar, liar, g1},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {3}},
        // One file read through other names must not back the .tmp twice.
        {"a hard link is the same source",
         {liar, dir / "l/hard.bin", g1},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {3}},
        {"a symbolic link is the same source",
         {dir / "l/link.bin", g1, liar},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {2}},
        {"another spelling of the path is the same source",
         {dir / "l//data.bin", dir / "l/./data.bin", g1},
         ChangedIn(1, good),
         {kBlock},
         {kBlock},
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SaveJob(c.Sources, c.Tmp);
        const RecheckResult result = Recheck();
        ASSERT_EQ(result.What, RecheckResult::Outcome::Checked) << result.Text;
        EXPECT_EQ(result.BlocksChecked, static_cast<int64_t>(kBlocks));
        std::vector<int64_t> dropped;
        std::vector<int64_t> disputed;
        for (const RecheckedBlock& block : result.Disputed) {
            disputed.push_back(block.Offset);
            if (block.Dropped) dropped.push_back(block.Offset);
        }
        EXPECT_EQ(dropped, c.Dropped);
        EXPECT_EQ(disputed, c.Disputed);
        EXPECT_EQ(result.Dropped, static_cast<int64_t>(c.Dropped.size()));
        if (!result.Disputed.empty()) {
            EXPECT_EQ(result.Disputed.front().Differing, c.DifferingAtFirst);
        }
        // Dropped records no longer count; every other one stays.
        const auto records = Records(good.size(), kBlock);
        for (size_t block = 0; block < kBlocks; ++block) {
            const int64_t offset = static_cast<int64_t>(block) * kBlock;
            const bool gone =
                std::find(c.Dropped.begin(), c.Dropped.end(), offset) != c.Dropped.end();
            EXPECT_EQ(records.count(offset), gone ? 0u : 1u) << offset;
        }
        for (const int64_t offset : c.Dropped)
            EXPECT_NE(result.Text.find("At offset " + std::to_string(offset)), std::string::npos)
                << result.Text;
    }
}

// After the recheck, the next Go copies the dropped block again: the file
// comes out right. Unrecorded blocks are not checked.
TEST_F(RecheckTest, TheNextGoCopiesTheDroppedBlockAgain) {
    const std::string a = Source("a/data.bin", good);
    const std::string b = Source("b/data.bin", good);
    SaveJob({a, b}, ChangedIn(3, good), {5});
    const RecheckResult result = Recheck();
    ASSERT_EQ(result.What, RecheckResult::Outcome::Checked) << result.Text;
    EXPECT_EQ(result.BlocksChecked, static_cast<int64_t>(kBlocks) - 1);
    EXPECT_EQ(result.Dropped, 1);
    ASSERT_EQ(Start({a, b}, kBlockKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), good);
}

// A source whose read hangs holds the recheck only until the read deadline:
// it is given up, and the others decide. A stop ends the wait at once, even
// while that read still hangs, and drops nothing.
TEST_F(RecheckTest, AShareThatHangsHoldsNothing) {
    const std::string g1 = Source("g1/data.bin", good);
    const std::string hung = Source("h/data.bin", good);
    const std::string g2 = Source("g2/data.bin", good);
    files.SetRule(hung, {.BlockReads = true});
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "left to end");
        SaveJob({g1, hung, g2}, ChangedIn(2, good));
        std::atomic<bool> stopFlag{false};
        auto recheck = std::async(std::launch::async, [&] { return Recheck(&stopFlag); });
        if (stop) {
            // The first round's read still hangs; this is the second.
            ASSERT_TRUE(files.WaitBlockedReads(2));
            stopFlag.store(true);
        }
        if (recheck.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            files.ReleaseReads();
            ADD_FAILURE() << "the recheck waited for the hung read";
            recheck.get();
            return;
        }
        const RecheckResult result = recheck.get();
        if (stop) {
            EXPECT_EQ(result.What, RecheckResult::Outcome::Stopped) << result.Text;
            EXPECT_EQ(Records(good.size(), kBlock).size(), kBlocks) << "a record was dropped";
            continue;
        }
        ASSERT_EQ(result.What, RecheckResult::Outcome::Checked) << result.Text;
        EXPECT_EQ(result.Unanswered, std::vector<int>{2});
        EXPECT_EQ(result.Dropped, 1);
        EXPECT_NE(result.Text.find("Source 2 did not answer in time"), std::string::npos)
            << result.Text;
    }
    files.ReleaseReads();
    EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
}

TEST_F(RecheckTest, RefusesWhatItCannotCheck) {
    const std::string a = Source("a/data.bin", good);
    EXPECT_EQ(Recheck().What, RecheckResult::Outcome::Refused);  // no such job
    SaveJob({a}, good, {0, 1, 2, 3, 4, 5});
    const RecheckResult nothing = Recheck();
    EXPECT_EQ(nothing.What, RecheckResult::Outcome::Refused);
    EXPECT_NE(nothing.Text.find("records no block"), std::string::npos) << nothing.Text;
    SaveJob({a}, good);
    fs::remove(DataPath("data.bin.tmp"));
    EXPECT_EQ(Recheck().What, RecheckResult::Outcome::Refused);
}

}  // namespace
}  // namespace tavrel::test
