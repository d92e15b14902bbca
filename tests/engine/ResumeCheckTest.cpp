// A resumed job checks its sources against a block it already holds, and
// the majority of the different files among them decides who is named: a
// source that the others and the .tmp agree against, the .tmp when the
// sources agree against it, and nobody when no majority can tell.
#include "BlockKey.h"
#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;
constexpr size_t kBlocks = 6;

class ResumeCheckTest : public EngineTest {
protected:
    const std::string good = PatternBytes(kBlocks * kBlock - 10, 21);
    const std::string other = PatternBytes(kBlocks * kBlock - 10, 22);

    // The good bytes with the last block (the one the check samples) from `from`.
    std::string LastBlockOf(const std::string& from) const {
        std::string mixed = good;
        const size_t last = (kBlocks - 1) * kBlock;
        mixed.replace(last, mixed.size() - last, from, last, from.size() - last);
        return mixed;
    }

    // A saved job with every block recorded but the first, its .tmp holding `tmp`.
    void SaveJob(const std::string& tmp) {
        fs::remove(IniPath());
        jobs->WriteInteger("Job_1", "zl", static_cast<int32_t>(good.size()));
        jobs->WriteInteger("Job_1", "zh", 0);
        jobs->WriteInteger("Job_1", "cs2", kBlockKb);
        jobs->WriteString("Job_1", "fname", "data.bin");
        for (size_t block = 1; block < kBlocks; ++block) {
            const auto length =
                static_cast<int32_t>(std::min<size_t>(kBlock, good.size() - block * kBlock));
            jobs->WriteInteger("Job_1", BlockKey("Ofs_", block * kBlock).View(), length);
        }
        WriteFile(DataPath("data.bin.tmp"), tmp);
    }
};

TEST_F(ResumeCheckTest, TheMajorityOfTheFilesDecidesWhoIsNamed) {
    const std::string g1 = Source("g1/data.bin", good);
    const std::string g2 = Source("g2/data.bin", good);
    const std::string odd = Source("o/data.bin", other);
    fs::create_hard_link(g1, dir / "g1/twin.bin");
    const std::string twin = dir / "g1/twin.bin";
    const std::string tmp = DataPath("data.bin.tmp");
    enum class Named { Nobody, Source, Tmp, Unsure };
    struct Case {
        const char* What;
        std::vector<std::string> Sources;
        std::string Tmp;
        Named Who;
        std::string Starts;    // the reason begins so
        std::string Mentions;  // and names this too
    };
    const Case cases[] = {
        {"all agree", {g1, g2}, good, Named::Nobody, "", ""},
        {"the odd source is named", {g1, g2, odd}, good, Named::Source,
         "Source 3 \"" + odd + "\" holds other bytes than the blocks this job has already copied",
         "sources 1 and 2 hold the same bytes"},
        {"the odd source is named, listed first", {odd, g1, g2}, good, Named::Source,
         "Source 1 \"" + odd + "\" holds other bytes", "another file"},
        {"a stale .tmp is named", {g1, g2}, LastBlockOf(other), Named::Tmp,
         "The job's temporary file \"" + tmp + "\" holds other bytes", "recheck"},
        {"a block of the odd source in the .tmp", {g1, odd, g2}, LastBlockOf(other), Named::Tmp,
         "The job's temporary file \"" + tmp + "\" holds other bytes",
         "source 2 \"" + odd + "\" holds the same bytes as the .tmp"},
        // Two files that disagree: the .tmp holds one of them, so it tells nothing.
        {"the good source beside the odd one the .tmp took", {g1, odd}, LastBlockOf(other),
         Named::Unsure, "", "cannot tell which is right"},
        {"the odd source beside the good one", {odd, g1}, good, Named::Unsure, "",
         "cannot tell which is right"},
        {"one source against the .tmp", {g1}, LastBlockOf(other), Named::Unsure,
         "Source 1 \"" + g1 + "\" holds other bytes", "cannot tell which is right"},
        {"one file under two names is one source", {g1, twin}, LastBlockOf(other), Named::Unsure,
         "", "cannot tell which is right"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SaveJob(c.Tmp);
        const std::string before = ReadFile(IniPath());
        const StartResult start = Start(c.Sources, kBlockKb);
        if (c.Who == Named::Nobody) {
            ASSERT_EQ(start.Outcome, StartOutcome::Started) << start.Reason;
            EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
            EXPECT_TRUE(ReadFile(DataPath("data.bin")) == good);
            fs::remove(DataPath("data.bin"));
            continue;
        }
        ASSERT_EQ(start.Outcome, StartOutcome::Refused);
        EXPECT_EQ(ReadFile(IniPath()), before);
        EXPECT_EQ(start.Reason.rfind(c.Starts, 0), 0u) << start.Reason;
        EXPECT_NE(start.Reason.find(c.Mentions), std::string::npos) << start.Reason;
        EXPECT_EQ(start.Recheckable, c.Who == Named::Tmp);
        if (c.Who != Named::Source) {
            // No source is called another file when nobody can tell, or
            // when the .tmp is the one that differs.
            EXPECT_EQ(start.Reason.find("another file"), std::string::npos) << start.Reason;
            EXPECT_EQ(start.Reason.find("Remove it"), std::string::npos) << start.Reason;
        }
    }
}

}  // namespace
}  // namespace tavrel::test
