#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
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

// Every source that opens must have the job's size: a shorter one and an
// empty one are refused wherever they stand, and nothing is written.
TEST_F(FaultTest, SourcesOfAnotherSizeAreAMismatchWhereverTheyStand) {
    const std::string a = Source("a/data.bin", PatternBytes(1000));
    const std::string empty = Source("empty.bin", "");
    const std::string shorter = Source("short.bin", PatternBytes(999));
    const std::vector<std::vector<std::string>> lists = {
        {a, shorter}, {shorter, a}, {a, empty}, {empty, a}, {empty, dir / "missing.bin", a}};
    for (const auto& rows : lists) {
        EXPECT_EQ(Start(rows, kBlockKb).Outcome, StartOutcome::SizesDiffer);
        EXPECT_FALSE(fs::exists(IniPath()));
    }
    // Only empty sources: no size, nothing to copy.
    EXPECT_EQ(Start({empty, empty}, kBlockKb).Outcome, StartOutcome::NoSize);
}

// A source whose reads hang holds only its own block; the others copy the
// rest and then wait (pause 0, no spinning) until it is released, or until
// the read is overtaken or given up (not within this test).
TEST_F(FaultTest, HungSourceHoldsOnlyItsBlock) {
    const std::string bytes = PatternBytes(kSize, 5);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string good = Source("good.bin", bytes);
    files.SetRule(hung, {.BlockReads = true});
    // Slow enough that the hung source claims a block before the good one
    // has copied them all, however busy the machine.
    files.SetRule(good, {.SlowReadMs = 200});
    // Before its read is past the deadline, or stalled long enough to be
    // read a second time.
    run.Patience = {.DeadlineFloor = std::chrono::hours(1), .StallFloor = std::chrono::hours(1)};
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
    files.SetRule(good, {.SlowReadMs = 200});
    run.Patience = {.DeadlineFloor = std::chrono::hours(1), .StallFloor = std::chrono::hours(1)};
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
    files.FailTargetWrites(3, EAGAIN);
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
    files.FailTargetSyncs(2, EINTR);
    ASSERT_EQ(Start({a, b}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(kSize));
    EXPECT_TRUE(logs[0]->SawState("Wait") || logs[1]->SawState("Wait"));
}

// A failure to write the .tmp that no source can mend (a full disk, a
// read-only folder, a file too big...) stops the run with the reason instead
// of retrying for ever; one that can pass by itself is retried. Either way
// nothing unwritten is recorded, and the job resumes once the cause is gone.
TEST_F(FaultTest, TargetFailuresThatCannotPassStopTheRun) {
    const struct {
        int err;
        bool passes;
    } cases[] = {{EAGAIN, true}, {EINTR, true}, {ENOSPC, false}, {EDQUOT, false},
                 {EROFS, false}, {EIO, false},  {EFBIG, false},  {EACCES, false}};
    const std::string bytes = PatternBytes(kSize, 14);
    const std::string src = Source("data.bin", bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        fs::remove(DataPath("data.bin"));
        const int readsBefore = files.ReadsOf(src);
        files.FailTargetWrites(1, c.err);
        ASSERT_EQ(Start({src}, kBlockKb, 1).Outcome, StartOutcome::Started);
        EndResult end = Finish();
        if (c.passes) {
            EXPECT_EQ(end.Outcome, EndOutcome::Complete);
            EXPECT_TRUE(end.RunError.empty()) << end.RunError;
        } else {
            EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
            EXPECT_EQ(end.RunError, "Unable to write to " + DataPath("data.bin.tmp") + ": " +
                                        std::strerror(c.err));
            EXPECT_EQ(files.ReadsOf(src) - readsBefore, 1);  // no retry, no re-read
            EXPECT_TRUE(Records(kSize, kBlock).empty());
            EXPECT_FALSE(logs[0]->SawState("Wait"));
            ASSERT_EQ(Start({src}, kBlockKb, 1).Outcome, StartOutcome::Started);
            EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
        }
        EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    }
}

// A real full disk: the data folder on a small tmpfs (the job file kept
// elsewhere). The run stops with the reason, every record stands for bytes
// in the .tmp, and once there is room the job completes.
TEST_F(FaultTest, FullDiskStopsTheRunAndTheJobCompletesOnceThereIsRoom) {
    if (::mount("tavrel-test", data.Path().c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{data.Path()};
    jobs = std::make_unique<JobFile>(dir / "tavrel.ini");
    const std::string bytes = PatternBytes(2 << 20, 15);
    const std::string src = Source("data.bin", bytes);
    ASSERT_EQ(Start({src, src}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
    EXPECT_EQ(end.RunError,
              "Unable to write to " + DataPath("data.bin.tmp") + ": No space left on device");
    const auto records = Records(bytes.size(), kBlock);
    EXPECT_FALSE(records.empty());
    for (const auto& [offset, length] : records)
        EXPECT_EQ(ReadRange(DataPath("data.bin.tmp"), offset, static_cast<size_t>(length)),
                  bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));

    ASSERT_EQ(::mount("tavrel-test", data.Path().c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
    ASSERT_EQ(Start({src, src}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EXPECT_EQ(run.ResumedBytes, static_cast<int64_t>(records.size()) * kBlock);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// A source that does not open at Go and comes back later holding another
// file (another size, or the job's own .tmp) is never read from; the sound
// source copies everything.
TEST_F(FaultTest, SourceThatComesBackWithAnotherFileIsNotUsed) {
    const std::string bytes = PatternBytes(kSize, 16);
    const std::string good = Source("good/data.bin", bytes);
    const std::string late = dir / "late.bin";
    const std::string tmp = DataPath("data.bin.tmp");
    const struct {
        bool tmpFromAnEarlierRun;
        std::function<void()> arrive;
    } cases[] = {
        {false, [&] { WriteFile(late, PatternBytes(kSize + 1, 17)); }},
        // The .tmp already has the job's size, so only its identity tells.
        {true, [&] { fs::create_symlink(tmp, late); }},
    };
    for (const auto& c : cases) {
        fs::remove(late);
        fs::remove(DataPath("data.bin"));
        if (c.tmpFromAnEarlierRun) {
            MakeSparse(tmp, kSize);
            jobs->WriteString("Job_1", "fname", "data.bin");
        }
        files.SetRule(good, {.SlowReadMs = 20});
        ASSERT_EQ(Start({good, late}, kBlockKb, 1).Outcome, StartOutcome::Started);
        c.arrive();
        EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
        EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
        EXPECT_TRUE(logs[1]->Reads().empty());
        EXPECT_EQ(files.ReadsOf(late), 0);
    }
}

// With a pause of 0, a source that never opens is tried again after a short
// breath, not in a loop that spins a core, and never shows "Wait".
TEST_F(FaultTest, PauseZeroWithASourceThatNeverOpensDoesNotSpin) {
    const std::string bytes = PatternBytes(kSize, 18);
    const std::string good = Source("good/data.bin", bytes);
    files.SetRule(good, {.SlowReadMs = 60});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Start({good, dir / "missing.bin"}, kBlockKb, 0).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const auto states = logs[1]->States();
    const auto attempts = std::count(states.begin(), states.end(), "Open");
    EXPECT_GE(attempts, 2);
    // Each attempt after the first waits at least 100 ms.
    EXPECT_LE(attempts, elapsedMs / 100 + 1);
    EXPECT_FALSE(logs[1]->SawState("Wait"));
}

// A worker thread that cannot start, for whatever reason, stops the run: the
// workers that did start end after the block in hand, the later rows get
// none, and the end says why.
TEST_F(FaultTest, AWorkerThatCannotStartStopsTheRunAndSaysWhy) {
    const std::string bytes = PatternBytes(kSize, 19);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b.bin", bytes);
    const std::string c = Source("c.bin", bytes);
    for (bool standardError : {true, false}) {
        SCOPED_TRACE(standardError ? "std::system_error" : "any other exception");
        int started = 0;
        run.StartThread = [&](std::function<void()> body) {
            if (++started == 2) {
                if (standardError)
                    throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
                throw 42;
            }
            return std::thread(std::move(body));
        };
        ASSERT_EQ(Start({a, b, c}, kBlockKb, 1).Outcome, StartOutcome::Started);
        EXPECT_LE(run.ActiveWorkers.load(), 1);
        EndResult end = Finish();
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
        EXPECT_EQ(end.RunError.rfind("Cannot start a worker for source 2 \"" + b + "\": ", 0), 0u)
            << end.RunError;
        EXPECT_TRUE(logs[1]->States().empty());
        EXPECT_TRUE(logs[2]->States().empty());
        EXPECT_EQ(logs[0]->States().back(), "Done");
    }
}

// A worker that cannot get its read buffer ends at once; the others go on,
// and the end names what was missing.
TEST_F(FaultTest, AWorkerWithoutABufferEndsAndTheEndSaysWhy) {
    const std::string bytes = PatternBytes(kSize, 20);
    const std::string a = Source("a/data.bin", bytes);
    files.MaxBuffer = 1024;
    ASSERT_EQ(Start({a, a}, kBlockKb, 1).Outcome, StartOutcome::Started);
    EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
    EXPECT_EQ(end.RunError, "Not enough memory for a read buffer of " + std::to_string(kBlock) +
                                " bytes for " + a);
    for (auto& log : logs) EXPECT_EQ(log->States(), std::vector<std::string>{"Done"});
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
    EXPECT_EQ(end.RunError, "Unable to write to " + jobDir + "/tavrel.ini");
    EXPECT_EQ(run.DoneBytes.load(), 0);
    EXPECT_TRUE(run.StopRequested.load());
    EXPECT_TRUE(run.QueueLock.try_lock());
    run.QueueLock.unlock();
    EXPECT_TRUE(run.TargetLock.try_lock());
    run.TargetLock.unlock();
    // A row's Read text never counts a block that is not recorded.
    for (auto& log : logs) {
        if (!log->Reads().empty()) {
            EXPECT_EQ(log->Reads().back(), "0");
        }
    }
    // Shown once: a second end has nothing left to say.
    EXPECT_TRUE(EndRun(run).RunError.empty());
}

}  // namespace
}  // namespace tavrel::test
