#include <atomic>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;

using PauseTest = EngineTest;

// A block read before the pause is written and synced during it but
// recorded only after Resume; the worker waits at QueueLock holding
// TargetLock.
TEST_F(PauseTest, BlockReadBeforeThePauseIsRecordedAfterIt) {
    const std::string bytes = PatternBytes(kBlock * 3, 21);
    const std::string src = Source("data.bin", bytes);
    files.SetRule(src, {.BlockReads = true});
    std::atomic<int> targetSyncs{0};
    files.OnTargetSynced = [&] {
        ++targetSyncs;
        WakeWorkers(run);
    };
    ASSERT_EQ(Start({src}, kBlockKb).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedReads(1));
    PauseRun(run);
    EXPECT_TRUE(run.Paused);
    files.ReleaseReads();
    ASSERT_TRUE(WaitUntil(run, [&] { return targetSyncs.load() == 1; }));
    // Written and reported, not recorded, not counted; the tick does nothing.
    ASSERT_TRUE(WaitUntil(run, [&] { return !logs[0]->Reads().empty(); }));
    EXPECT_EQ(ReadRange(DataPath("data.bin.tmp"), 0, kBlock), bytes.substr(0, kBlock));
    EXPECT_EQ(jobs->ReadInteger("Job_1", "ofs_0", 0), 0);
    EXPECT_EQ(run.DoneBytes.load(), 0);
    EXPECT_FALSE(run.TargetLock.try_lock());
    const uint64_t elapsed = run.ElapsedMs;
    EXPECT_FALSE(RunTick(run).Ticked);
    EXPECT_EQ(run.ElapsedMs, elapsed);
    ResumeRun(run);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// Pause after the last worker ended: the run does not end while paused; the
// first tick after Resume ends it.
TEST_F(PauseTest, PauseAfterTheLastWorkerEnded) {
    const std::string bytes = PatternBytes(kBlock * 2, 22);
    const std::string src = Source("data.bin", bytes);
    ASSERT_EQ(Start({src, src}, kBlockKb).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitWorkersEnded(run));
    PauseRun(run);
    RunTickResult tick = RunTick(run);
    EXPECT_FALSE(tick.Ticked);
    EXPECT_FALSE(tick.Ended);
    EXPECT_TRUE(fs::exists(DataPath("data.bin.tmp")));
    ResumeRun(run);
    tick = RunTick(run);
    EXPECT_TRUE(tick.Ended);
    ASSERT_TRUE(tick.HasStatus);
    EXPECT_EQ(tick.Status.Percent, 100);
    EXPECT_EQ(EndRun(run).Outcome, EndOutcome::Complete);
}

// Cancel, then Pause while the worker stops: it waits at the lock with its
// block; after Resume it records that block and ends.
TEST_F(PauseTest, CancelThenPauseThenResume) {
    const std::string bytes = PatternBytes(kBlock * 4, 23);
    const std::string src = Source("data.bin", bytes);
    files.SetRule(src, {.BlockReads = true});
    ASSERT_EQ(Start({src}, kBlockKb).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedReads(1));
    CancelRun(run);
    PauseRun(run);
    files.ReleaseReads();
    ASSERT_TRUE(WaitUntil(run, [&] { return !logs[0]->Reads().empty(); }));
    EXPECT_EQ(run.ActiveWorkers.load(), 1);
    EXPECT_FALSE(RunTick(run).Ended);
    ResumeRun(run);
    EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
    EXPECT_EQ(Records(kBlock * 4, kBlock), (std::map<int64_t, int32_t>{{0, int32_t{kBlock}}}));
    EXPECT_EQ(logs[0]->States().back(), "Done");
}

// Cancel lets a rest run out: the worker ends a whole pause after its rest
// began, never sooner, and tries nothing more. A close cuts a rest short.
TEST_F(PauseTest, OnlyACloseCutsARestShort) {
    constexpr int32_t kPauseMs = 1500;
    const std::string src = Source("data.bin", PatternBytes(1000));
    files.SetRule(src, {.OpensBeforeFail = 1});
    ASSERT_EQ(Start({src}, kBlockKb, kPauseMs).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return logs[0]->SawState("Wait"); }));
    CancelRun(run);
    CancelRun(run);
    ASSERT_TRUE(WaitWorkersEnded(run));
    EXPECT_GE(logs[0]->FirstReport("Done") - logs[0]->FirstReport("Wait"),
              std::chrono::milliseconds(kPauseMs));
    EXPECT_EQ(logs[0]->States(), (std::vector<std::string>{"Open", "Wait", "Done"}));
    EXPECT_EQ(Finish().Outcome, EndOutcome::Incomplete);

    files.SetRule(src, {.OpensBeforeFail = 1});
    ASSERT_EQ(Start({src}, kBlockKb, 600000).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return logs[0]->SawState("Wait"); }));
    EXPECT_TRUE(StopRunForClose(run, std::chrono::seconds(60)));
    EXPECT_EQ(EndRun(run).Outcome, EndOutcome::Incomplete);
}

}  // namespace
}  // namespace tavrel::test
