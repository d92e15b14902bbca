#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;
constexpr size_t kSize = size_t{kBlock} * 6 + 500;

using FaultTest = EngineTest;

// One sound source and one bad one: the sound one copies everything, the bad
// one never records a block it did not read whole, and the run completes.
TEST_F(FaultTest, BadSourcesGiveWayToTheSoundOne) {
    enum class Bad { Missing, Unreadable, Shorter, Directory, Fifo };
    for (Bad bad : {Bad::Missing, Bad::Unreadable, Bad::Shorter, Bad::Directory, Bad::Fifo}) {
        SCOPED_TRACE(static_cast<int>(bad));
        const std::string bytes = PatternBytes(kSize, 3);
        const std::string good = Source("good/data.bin", bytes);
        const std::string badPath = dir / "bad.bin";
        fs::remove_all(badPath);
        switch (bad) {
            case Bad::Missing:
                break;
            case Bad::Unreadable:
                WriteFile(badPath, bytes);
                files.SetRule(badPath, {.FailRead = true});
                break;
            case Bad::Shorter:
                WriteFile(badPath, bytes);
                break;
            case Bad::Directory:
                fs::create_directory(badPath);
                break;
            case Bad::Fifo:
                ASSERT_EQ(::mkfifo(badPath.c_str(), 0644), 0);
                break;
        }
        ASSERT_EQ(Start({good, badPath}, kBlockKb, 1).Outcome, StartOutcome::Started);
        // Cut after Go, or it would be a size mismatch.
        if (bad == Bad::Shorter) fs::resize_file(badPath, kBlock * 2 + 10);
        EndResult end = Finish();
        ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
        EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
        const auto badStates = logs[1]->States();
        ASSERT_FALSE(badStates.empty());
        EXPECT_EQ(badStates.back(), "Done");
        if (bad == Bad::Shorter) {
            // It may copy the blocks it holds whole, never one past its end.
            if (!logs[1]->Reads().empty()) {
                EXPECT_LE(std::stoll(logs[1]->Reads().back()), int64_t{kBlock} * 2);
            }
        } else {
            EXPECT_TRUE(logs[1]->Reads().empty());
            if (bad != Bad::Unreadable) {
                EXPECT_FALSE(logs[1]->SawState("Copy"));
            }
        }
        files.SetRule(badPath, {});
        fs::remove(DataPath("data.bin"));
    }
}

TEST_F(FaultTest, ShorterSourceListedAfterTheSizeIsAMismatch) {
    const std::string a = Source("a/data.bin", PatternBytes(1000));
    const std::string empty = Source("empty.bin", "");
    const std::string shorter = Source("short.bin", PatternBytes(999));
    EXPECT_EQ(Start({a, shorter}, kBlockKb).Outcome, StartOutcome::SizesDiffer);
    EXPECT_FALSE(fs::exists(IniPath()));
    // An empty source ahead of the first size is accepted.
    ASSERT_EQ(Start({empty, a}, kBlockKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(run.TotalSize, 1000);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("empty.bin")), PatternBytes(1000));
}

// A source whose reads hang holds only its own block; the others copy the
// rest and then wait (pause 0, no spinning) until it is released.
TEST_F(FaultTest, HungSourceHoldsOnlyItsBlock) {
    const std::string bytes = PatternBytes(kSize, 5);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string good = Source("good.bin", bytes);
    files.SetRule(hung, {.BlockReads = true});
    ASSERT_EQ(Start({hung, good}, kBlockKb, 0).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedReads(1));
    ASSERT_TRUE(WaitUntil(
        run, [&] { return run.DoneBytes.load() == static_cast<int64_t>(kSize - kBlock); }));
    EXPECT_EQ(run.ActiveWorkers.load(), 2);
    EXPECT_FALSE(logs[1]->SawState("Wait"));  // pause 0: it waits without "Wait"
    files.ReleaseReads();
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_EQ(logs[0]->Reads(), (std::vector<std::string>{std::to_string(kBlock)}));
}

// The hung read then fails: the block it gives back wakes the worker that
// waits for a free block (pause 0), which copies it.
TEST_F(FaultTest, BlockGivenBackWakesTheWaitingWorker) {
    const std::string bytes = PatternBytes(kSize, 6);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string good = Source("good.bin", bytes);
    files.SetRule(hung, {.FailRead = true, .BlockReads = true});
    ASSERT_EQ(Start({hung, good}, kBlockKb, 0).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedReads(1));
    ASSERT_TRUE(WaitUntil(
        run, [&] { return run.DoneBytes.load() == static_cast<int64_t>(kSize - kBlock); }));
    ASSERT_TRUE(WaitUntil(run, [&] { return run.BlockWaiters.load() == 1; }));
    files.ReleaseReads();
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_TRUE(logs[0]->Reads().empty());
}

// A source removed while its worker reads it: the open file still reads
// whole, and the run completes from it and the other source.
TEST_F(FaultTest, SourceRemovedDuringTheRun) {
    const std::string bytes = PatternBytes(kSize, 9);
    const std::string doomed = Source("doomed/data.bin", bytes);
    const std::string other = Source("other.bin", bytes);
    files.SetRule(doomed, {.SlowReadMs = 5});
    files.SetRule(other, {.SlowReadMs = 5});
    ASSERT_EQ(Start({doomed, other}, kBlockKb, 1).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return !logs[0]->Reads().empty(); }));
    fs::remove(doomed);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// Writes to the target fail a few times: the worker gives the block back,
// reopens its source after its rest, and nothing is recorded for them.
TEST_F(FaultTest, FailedTargetWritesAreRetried) {
    const std::string bytes = PatternBytes(kSize, 11);
    const std::string src = Source("data.bin", bytes);
    files.FailTargetWrites(3);
    ASSERT_EQ(Start({src}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    const auto states = logs[0]->States();
    EXPECT_EQ(std::count(states.begin(), states.end(), "Open"), 4);
    EXPECT_EQ(std::count(states.begin(), states.end(), "Wait"), 3);
    EXPECT_EQ(logs[0]->Reads().size(), 7u);
}

// A sync of the target fails: no block it covered is recorded; they are
// copied again and the result is whole.
TEST_F(FaultTest, FailedTargetSyncsRecordNothing) {
    const std::string bytes = PatternBytes(kSize, 12);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b.bin", bytes);
    files.FailTargetSyncs(2);
    ASSERT_EQ(Start({a, b}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(kSize));
    EXPECT_TRUE(logs[0]->SawState("Wait") || logs[1]->SawState("Wait"));
}

// The job file becomes unwritable mid-run: the block is given back, no
// lock stays held, every worker stops, and the end reports the error once.
TEST_F(FaultTest, FailedRecordStopsTheRun) {
    const std::string jobDir = dir / "jobs";
    fs::create_directory(jobDir);
    jobs = std::make_unique<JobFile>(jobDir + "/tavrel.ini");
    const std::string bytes = PatternBytes(kSize, 13);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b.bin", bytes);
    files.SetRule(a, {.BlockReads = true});
    files.SetRule(b, {.BlockReads = true});
    ASSERT_EQ(Start({a, b}, kBlockKb, 0).Outcome, StartOutcome::Started);
    ASSERT_TRUE(files.WaitBlockedReads(2));
    fs::remove_all(jobDir);
    files.ReleaseReads();
    EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
    EXPECT_EQ(end.RecordError, "Unable to write to " + jobDir + "/tavrel.ini");
    EXPECT_EQ(run.DoneBytes.load(), 0);
    EXPECT_TRUE(run.StopRequested.load());
    EXPECT_TRUE(run.QueueLock.try_lock());
    run.QueueLock.unlock();
    EXPECT_TRUE(run.TargetLock.try_lock());
    run.TargetLock.unlock();
    // Shown once: a second end has nothing left to say.
    EXPECT_TRUE(EndRun(run).RecordError.empty());
}

}  // namespace
}  // namespace tavrel::test
