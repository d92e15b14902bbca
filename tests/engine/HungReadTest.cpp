// Sources that stop answering: an open or read that never comes back is
// given up, a far slower reader is overtaken, and the run ends (completes or
// stops) without its stuck workers, which touch nothing of a later run.
#include <algorithm>
#include <cstring>

#include "BoundedTasks.h"
#include "EngineFixture.h"
#include "InFlightReads.h"
#include "RunWorkers.h"
#include "SourceWorker.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int32_t kBlockKb = 4;
constexpr uint32_t kBlock = kBlockKb * 1024;
constexpr size_t kBlocks = 16;
constexpr size_t kSize = kBlocks * kBlock - 100;

// The deadline of these tests: short, so that a hang costs little time.
constexpr auto kFloor = 300ms;
// Generous limits for events on a busy machine; never a pass condition.
constexpr auto kLimit = 30s;

// The real file layer, except that chosen sources hang: from their n-th
// open or read on, every call blocks until the test lets them go. A hung
// read that is let go may hand back bytes that are not the source's.
class HangingFiles : public PosixFileLayer {
public:
    struct Hang {
        int ReadsBefore = -1;  // >= 0: reads after this many hang
        int OpensBefore = -1;  // >= 0: opens after this many hang
        bool Garbage = false;  // a hung read comes back whole, with bytes of 'X'
        int SlowReadMs = 0;    // every read takes this much longer
    };

    void Set(const std::string& path, Hang hang) {
        std::lock_guard lock(mutex_);
        hangs_[path] = hang;
    }

    int OpenSource(const SourcePath& source, int64_t& size) override {
        const std::string& path = source.Path;
        {
            std::unique_lock lock(mutex_);
            const Hang hang = hangs_.count(path) ? hangs_[path] : Hang{};
            const int opened = opens_[path]++;
            if (hang.OpensBefore >= 0 && opened >= hang.OpensBefore) HangHere(lock);
        }
        const int fd = PosixFileLayer::OpenSource(source, size);
        std::lock_guard lock(mutex_);
        if (fd >= 0) fdPaths_[fd] = path;
        return fd;
    }

    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override {
        Hang hang;
        bool hung = false;
        {
            std::unique_lock lock(mutex_);
            const std::string path = fdPaths_[fd];
            hang = hangs_.count(path) ? hangs_[path] : Hang{};
            const int read = reads_[path]++;
            if (hang.ReadsBefore >= 0 && read >= hang.ReadsBefore) {
                HangHere(lock);
                hung = true;
            }
        }
        if (hang.SlowReadMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hang.SlowReadMs));
        if (hung && hang.Garbage) {
            std::memset(buffer, 'X', length);
            return true;
        }
        return PosixFileLayer::ReadAt(fd, buffer, length, offset);
    }

    void CloseSource(int fd) override {
        {
            std::lock_guard lock(mutex_);
            fdPaths_.erase(fd);
        }
        PosixFileLayer::CloseSource(fd);
    }

    // Hung calls go on; later ones do not hang.
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool WaitHung(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return hung_ >= count; });
    }

private:
    void HangHere(std::unique_lock<std::mutex>& lock) {
        if (released_) return;
        ++hung_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Hang> hangs_;
    std::map<std::string, int> opens_;
    std::map<std::string, int> reads_;
    std::map<int, std::string> fdPaths_;
    bool released_ = false;
    int hung_ = 0;
};

class HungReadTest : public EngineTest {
protected:
    HungReadTest() {
        run.Files = &hanging;
        run.Patience.DeadlineFloor = kFloor;
        run.Patience.StallFloor = 100ms;
    }

    ~HungReadTest() override {
        // Whatever failed: no thread may outlive the file layer it calls.
        hanging.Release();
        if (run.Paused) ResumeRun(run);
        if (run.ActiveWorkers.load() != 0) StopRunForClose(run, 60s);
        if (run.TargetPath) EndRun(run);
        for (const auto& inFlight : runs)
            EXPECT_TRUE(inFlight->WaitThreadsEnded(60s)) << "a worker left behind never ended";
        run.Files = &files;
    }

    // Starts a run and keeps its calls in flight for the end of the test.
    StartResult Go(const std::vector<std::string>& paths, int32_t pauseMs = 0,
                         const std::function<void(StartInput&)>& adjust = {}) {
        StartResult started = Start(paths, kBlockKb, pauseMs, "Job_1", adjust);
        if (run.Threads) runs.push_back(run.Threads->InFlight);
        return started;
    }

    // Ticks as the monitor does until the run may end; false when it does
    // not within the limit (the run holds on to a stuck worker).
    bool TickUntilEnded(Clock::duration limit = kLimit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (RunTick(run).Ended) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    InFlightReads& InFlight() { return *runs.back(); }

    HangingFiles hanging;
    std::vector<std::shared_ptr<InFlightReads>> runs;
};

// One source hangs in its first read; the other copies every other block,
// finds nothing to claim, gives the hung read up once it is past the
// deadline and copies its block too. The run completes while the stuck
// worker is left behind, and when the read comes back (with bytes that are
// not the file's) nothing of it is written, recorded or said.
TEST_F(HungReadTest, GivenUpReadIsCopiedByAnotherAndItsLateBytesAreDropped) {
    const std::string bytes = PatternBytes(kSize, 41);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string good = Source("good/data.bin", bytes);
    hanging.Set(hung, {.ReadsBefore = 0, .Garbage = true});
    ASSERT_EQ(Go({hung, good}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(hanging.WaitHung(1));

    ASSERT_TRUE(TickUntilEnded()) << "the run waits for a read that never comes back";
    const EndResult end = EndRun(run);
    EXPECT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(kSize));
    EXPECT_EQ(InFlight().ThreadsRunning(), 1);
    EXPECT_EQ(logs[0]->States().back(), kStateNoReply);
    EXPECT_EQ(logs[1]->States().back(), kStateDone);

    const std::vector<std::string> statesAtEnd = logs[0]->States();
    hanging.Release();
    ASSERT_TRUE(InFlight().WaitThreadsEnded(kLimit));
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_TRUE(logs[0]->Reads().empty());
    EXPECT_EQ(logs[0]->States(), statesAtEnd);
}

// A worker left behind in a hung read of one run, whose read comes back in
// the middle of the next run (with bytes that are not the file's): the next
// run sees none of its counts, texts, records or writes.
TEST_F(HungReadTest, LaterRunIsUntouchedByAWorkerLeftBehind) {
    const std::string first = PatternBytes(kSize, 42);
    const std::string hung = Source("hung/data.bin", first);
    const std::string good = Source("good/data.bin", first);
    hanging.Set(hung, {.ReadsBefore = 0, .Garbage = true});
    ASSERT_EQ(Go({hung, good}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(hanging.WaitHung(1));
    ASSERT_TRUE(TickUntilEnded());
    ASSERT_EQ(EndRun(run).Outcome, EndOutcome::Complete);
    std::vector<std::unique_ptr<RowLog>> firstRows = std::move(logs);
    const std::vector<std::string> hungStates = firstRows[0]->States();

    // The next job: a file of the same size and another name, read slowly
    // so that the late read comes back while it runs.
    const std::string second = PatternBytes(kSize, 43);
    const std::string a = Source("a/next.bin", second);
    const std::string b = Source("b/next.bin", second);
    hanging.Set(a, {.SlowReadMs = 20});
    hanging.Set(b, {.SlowReadMs = 20});
    ASSERT_EQ(Go({a, b}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return run.SessionBytes.load() >= 2 * kBlock; }));
    hanging.Release();
    ASSERT_TRUE(runs.front()->WaitThreadsEnded(kLimit));
    ASSERT_TRUE(TickUntilEnded());
    const EndResult end = EndRun(run);
    EXPECT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("next.bin")), second);
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(kSize));
    EXPECT_EQ(run.DoneBytes.load(), static_cast<int64_t>(kSize));
    EXPECT_EQ(ReadFile(DataPath("data.bin")), first);
    EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_EQ(firstRows[0]->States(), hungStates);
    EXPECT_TRUE(firstRows[0]->Reads().empty());
    // The rows of the second run count exactly the file.
    uint64_t counted = 0;
    for (const auto& log : logs)
        if (!log->Reads().empty()) counted += std::stoull(log->Reads().back());
    EXPECT_EQ(counted, kSize);
}

// A source far slower than the other (here: a read that has stalled) holds
// the last block: the idle worker reads it as well and records it; the slow
// read, when it comes back, is dropped and its worker ends normally. The
// block is recorded and counted once.
TEST_F(HungReadTest, SecondReaderOfAStalledBlockWins) {
    run.Patience.DeadlineFloor = 1h;  // never given up here: overtaken only
    const std::string bytes = PatternBytes(kSize, 44);
    const std::string slow = Source("slow/data.bin", bytes);
    const std::string fast = Source("fast/data.bin", bytes);
    hanging.Set(slow, {.ReadsBefore = 0});
    ASSERT_EQ(Go({slow, fast}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(hanging.WaitHung(1));
    ASSERT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() == static_cast<int64_t>(kSize); }))
        << "the idle worker waits for the slow one";
    // The fast one ends (after its last checks) while the slow one still reads.
    EXPECT_TRUE(WaitUntil(run, [&] { return run.ActiveWorkers.load() == 1; }));
    hanging.Release();
    ASSERT_TRUE(WaitWorkersEnded(run));
    ASSERT_TRUE(TickUntilEnded());
    const EndResult end = EndRun(run);
    EXPECT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_EQ(run.SessionBytes.load(), static_cast<int64_t>(kSize));
    // The slow copy of the block was read in vain, and counted so.
    EXPECT_EQ(run.ReadInVainBytes.load(), static_cast<int64_t>(kBlock));
    EXPECT_TRUE(logs[0]->Reads().empty());
    EXPECT_EQ(logs[0]->States().back(), kStateDone);
    EXPECT_EQ(logs[1]->Reads().back(), std::to_string(kSize));
}

// Cancel while a worker hangs in a read or an open: the run stops within
// the deadline, without that worker.
TEST_F(HungReadTest, CancelWithAStuckWorkerEndsWithinTheDeadline) {
    const std::string bytes = PatternBytes(kSize, 45);
    const struct {
        const char* name;
        HangingFiles::Hang hang;
    } cases[] = {
        {"read", {.ReadsBefore = 2}},
        // Go's look at the sizes opens once; the worker's open hangs.
        {"open", {.OpensBefore = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Source(std::string(c.name) + "/data.bin", bytes);
        hanging.Set(src, c.hang);
        ASSERT_EQ(Go({src}, 1000).Outcome, StartOutcome::Started);
        ASSERT_TRUE(hanging.WaitHung(1 + static_cast<int>(&c - cases)));
        CancelRun(run);
        ASSERT_TRUE(TickUntilEnded()) << "cancel waits for a call that never comes back";
        const EndResult end = EndRun(run);
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
        EXPECT_EQ(logs[0]->States().back(), kStateNoReply);
        EXPECT_EQ(InFlight().ThreadsRunning(), 1);
        EXPECT_TRUE(jobs->SectionExists("Job_1"));
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
    }
}

// A resumed job compares each source with a recorded block when it opens.
// A source whose read of that sample hangs (at Go, and again when its
// worker opens it) holds neither Go nor the run: the other source copies
// the rest, and the run completes while the sample read is left behind.
TEST_F(HungReadTest, HungSampleReadOfAResumedJobDoesNotHoldTheRun) {
    const std::string bytes = PatternBytes(kSize, 47);
    const std::string good = Source("good/data.bin", bytes);
    const std::string hung = Source("hung/data.bin", bytes);
    hanging.Set(good, {.SlowReadMs = 20});
    ASSERT_EQ(Go({good}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return run.SessionBytes.load() >= 4 * kBlock; }));
    CancelRun(run);
    ASSERT_TRUE(TickUntilEnded());
    ASSERT_EQ(EndRun(run).Outcome, EndOutcome::Incomplete);

    hanging.Set(good, {});
    hanging.Set(hung, {.ReadsBefore = 0});
    ASSERT_EQ(Go({good, hung}).Outcome, StartOutcome::Started);
    ASSERT_TRUE(hanging.WaitHung(2)) << "the worker never read the sample";
    ASSERT_TRUE(TickUntilEnded()) << "the run waits for a sample read that never comes back";
    EXPECT_EQ(EndRun(run).Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    hanging.Release();
    EXPECT_TRUE(WaitForLookupThreads(60s));
}

// Compare mode: a read given up casts no vote, even when it comes back
// (with other bytes) while the run goes on. The two sound sources decide
// every block; the stuck one is never outvoted.
TEST_F(HungReadTest, GivenUpReadCastsNoVote) {
    const std::string bytes = PatternBytes(kSize, 46);
    const std::string hung = Source("hung/data.bin", bytes);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b/data.bin", bytes);
    hanging.Set(hung, {.ReadsBefore = 0, .Garbage = true});
    hanging.Set(a, {.SlowReadMs = 2});
    hanging.Set(b, {.SlowReadMs = 2});
    ASSERT_EQ(Go({hung, a, b}, 0, [](StartInput& input) { input.Compare = true; }).Outcome,
              StartOutcome::Started);
    ASSERT_TRUE(hanging.WaitHung(1));
    // Given up once the others have nothing left to vote on.
    ASSERT_TRUE(WaitUntil(run, [&] { return logs[0]->SawState(kStateNoReply); }));
    hanging.Release();
    ASSERT_TRUE(TickUntilEnded());
    const EndResult end = EndRun(run);
    EXPECT_EQ(end.Outcome, EndOutcome::Complete) << end.VoteReport;
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_TRUE(end.VoteReport.empty()) << end.VoteReport;
    for (const std::string& state : logs[0]->States()) EXPECT_NE(state, kStateOutvoted);
    EXPECT_TRUE(logs[0]->Reads().empty());
}

// When a read is worth reading a second time, and how long a call may take.
TEST(ReadPatienceTest, SecondReadsAndTheDeadline) {
    const ReadPatience patience;  // a stall is at least 1 s
    const struct {
        const char* name;
        Clock::duration elapsed, theirs, mine;
        bool worth;
    } cases[] = {
        {"a tenth of the speed, just begun", 100ms, 10s, 1s, true},
        {"a tenth of the speed, nearly done", 9500ms, 10s, 1s, false},
        {"as fast, just begun", 100ms, 1s, 1s, false},
        {"a bit slower, not stalled", 1500ms, 1200ms, 1s, false},
        {"stalled at twice its time", 2500ms, 1200ms, 1s, true},
        {"holder not measured yet, not stalled", 900ms, 0s, 100ms, false},
        {"holder not measured yet, stalled", 1100ms, 0s, 100ms, true},
        {"idle worker not measured yet", 60s, 1s, 0s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorthASecondRead(patience, c.elapsed, c.theirs, c.mine), c.worth) << c.name;
    EXPECT_EQ(ReadDeadline(patience, 0s), 5s);
    EXPECT_EQ(ReadDeadline(patience, 1s), 5s);
    EXPECT_EQ(ReadDeadline(patience, 3s), 12s);
}

}  // namespace
}  // namespace tavrel::test
