// A share that hangs before Go: Go waits for it only a bounded time, the
// other sources copy meanwhile, and the hung one is tried again by its
// worker as a source that does not open now.
#include <future>

#include "BoundedTasks.h"
#include "EngineFixture.h"
#include "PauseCancel.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr int64_t kBlock = kBlockKb * 1024;

class HungShareTest : public EngineTest {
protected:
    ~HungShareTest() override {
        // Look-up threads that Go left behind use `files`, which dies with
        // the fixture.
        files.ReleaseOpens();
        EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
    }

    // Go on a thread of its own, so that a Go that never returns fails the
    // test instead of hanging it.
    StartResult StartBounded(const std::vector<std::string>& paths,
                             const std::function<void(StartInput&)>& adjust = {}) {
        auto going = std::async(std::launch::async,
                                [&] { return Start(paths, kBlockKb, 0, "Job_1", adjust); });
        if (going.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "Go waits for the hung share";
            files.ReleaseOpens();
        }
        return going.get();
    }
};

// The hung source's folder holds no sum file; the healthy one's does.
TEST_F(HungShareTest, GoReturnsAndTheHealthySourceCopiesWhileTheOtherHangs) {
    const std::string bytes = PatternBytes(40 * kBlock + 5, 91);
    const std::string hung = Source("hung/f.bin", bytes);
    const std::string sound = Source("sound/f.bin", bytes);
    WriteFile(dir / "sound/SHA256SUMS", Sha256Hex(bytes) + "  f.bin\n");
    files.SetRule(hung, {.BlockOpensAfter = 0});

    const StartResult start = StartBounded({hung, sound});
    ASSERT_EQ(start.Outcome, StartOutcome::Started) << start.Reason;
    ASSERT_TRUE(start.Digest);
    EXPECT_EQ(start.Digest->Hex, Sha256Hex(bytes));
    EXPECT_EQ(jobs->ReadString("Job_1", "srcn", ""), "2");
    // Every block comes from the healthy source while the other's opens
    // (Go's and its worker's) still hang.
    ASSERT_TRUE(WaitUntil(run, [&] {
        return run.DoneBytes.load() == static_cast<int64_t>(bytes.size());
    }));
    EXPECT_TRUE(files.WaitBlockedOpens(2));
    files.ReleaseOpens();
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
    EXPECT_TRUE(end.Verified);
    EXPECT_TRUE(ReadFile(DataPath("f.bin")) == bytes);
    EXPECT_TRUE(logs[0]->Reads().empty());
}

// Not one source answers: as when none opens, nothing is written and no
// worker starts.
TEST_F(HungShareTest, EverySourceHungIsNoSize) {
    const std::string bytes = PatternBytes(3 * kBlock, 92);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    files.SetRule(a, {.BlockOpensAfter = 0});
    files.SetRule(b, {.BlockOpensAfter = 0});
    EXPECT_EQ(StartBounded({a, b}).Outcome, StartOutcome::NoSize);
    EXPECT_EQ(run.ActiveWorkers.load(), 0);
    EXPECT_FALSE(fs::exists(IniPath()));
}

// A resumed job reads a sample from each source at Go; a source that
// answered the size but hangs on the sample is left to its worker.
TEST_F(HungShareTest, SourceThatHangsOnTheResumeSampleDoesNotHoldGo) {
    const std::string bytes = PatternBytes(32 * kBlock, 93);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    files.SetRule(a, {.SlowReadMs = 2});
    ASSERT_EQ(Start({a}, kBlockKb, 0).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() >= 6 * kBlock; }));
    CancelRun(run);
    ASSERT_EQ(Finish().Outcome, EndOutcome::Incomplete);
    files.SetRule(a, {});

    // Go's size look opens b once; the sample's open hangs.
    files.SetRule(b, {.BlockOpensAfter = 1});
    const StartResult start = StartBounded({b, a});
    ASSERT_EQ(start.Outcome, StartOutcome::Started) << start.Reason;
    EXPECT_GE(run.ResumedBytes, 6 * kBlock);
    ASSERT_TRUE(WaitUntil(run, [&] {
        return run.DoneBytes.load() == static_cast<int64_t>(bytes.size());
    }));
    files.ReleaseOpens();
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("f.bin")) == bytes);
}

}  // namespace
}  // namespace tavrel::test
