/*
 * Each test calls the fixture's Start and then checks what that left behind in the job section,
 * the block queue and the shared run state. A run that did start is ended by Finish, whose outcome
 * is checked too. The observer's progress callback doubles as a way into the middle of Start: at
 * 100 percent the queue is planned, while job keys are still to be written. Run, job file, source
 * rules and observer are shared by the cases of a test, so a case has to clear what it leaves
 * behind.
 */
#include <algorithm>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

using StartRunTest = EngineTest;

// The cases run one after another in the same folder with no cleaning between them, so anything a
// refusal wrote or started would also show in the cases after it.
TEST_F(StartRunTest, RefusalsWriteNothingAndStartNothing) {
    const std::string good = Source("data.bin", PatternBytes(5000));
    const std::string other = Source("other.bin", PatternBytes(4000));
    // 2097152 KBytes are 2147483648 bytes, one more than an int32_t holds. A name of 252
    // characters with ".tmp" added has 256, one over the usual limit of 255 for a file name on
    // Linux. An empty source gives NoSize just as a missing one does.
    const struct {
        std::vector<std::string> rows;
        int32_t blockKb, pauseMs;
        StartOutcome outcome;
    } cases[] = {
        {{}, 64, 0, StartOutcome::NothingToDo},
        {{good}, 0, 0, StartOutcome::Refused},
        {{good}, -5, 0, StartOutcome::Refused},
        {{good}, 2097152, 0, StartOutcome::Refused},
        {{good}, 64, -1, StartOutcome::Refused},
        {{dir.Path() + "/"}, 64, 0, StartOutcome::Refused},
        {{dir / ".."}, 64, 0, StartOutcome::Refused},
        {{dir / "Tavrel.INI"}, 64, 0, StartOutcome::Refused},
        {{dir / std::string(252, 'x')}, 64, 0, StartOutcome::Refused},
        {{good, dir / "a\nb"}, 64, 0, StartOutcome::Refused},
        {{good, dir / std::string(2048, 'x')}, 64, 0, StartOutcome::Refused},
        {{good, other}, 64, 0, StartOutcome::SizesDiffer},
        {{dir / "missing.bin"}, 64, 0, StartOutcome::NoSize},
        {{Source("empty.bin", "")}, 64, 0, StartOutcome::NoSize},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because one row is a path of more than 2048.
        SCOPED_TRACE(c.rows.empty() ? std::string("no rows") : c.rows.back().substr(0, 80));
        StartResult result = Start(c.rows, c.blockKb, c.pauseMs);
        EXPECT_EQ(result.Outcome, c.outcome);
        // A reason comes with Refused and with no other outcome: NothingToDo, SizesDiffer and
        // NoSize leave it empty.
        EXPECT_EQ(result.Outcome == StartOutcome::Refused, !result.Reason.empty()) << result.Reason;
        EXPECT_FALSE(fs::exists(IniPath()));
        EXPECT_EQ(run.ActiveWorkers.load(), 0);
        EXPECT_FALSE(run.TargetPath);
        EXPECT_EQ(run.BlockQueue.Count(), 0u);
    }
    EXPECT_TRUE(observer.statuses.empty());
}

// Go with no size leaves the previous run's figures alone; the next tick
// ends it without a division, a rename or an erase.
TEST_F(StartRunTest, NoSizeEndsAtTheNextTickWithoutTouchingAnything) {
    const std::string src = Source("data.bin", PatternBytes(3000));
    ASSERT_EQ(Start({src}, 1).Outcome, StartOutcome::Started);
    ASSERT_EQ(Finish().Outcome, EndOutcome::Complete);
    // Gives Job_2 a section before its Go, so that an erase by the failed start or by EndRun would
    // show in the check for it below.
    jobs->WriteInteger("Job_2", "zl", 3000);

    ASSERT_EQ(Start({dir / "gone.bin"}, 1, 0, "Job_2").Outcome, StartOutcome::NoSize);
    // 3000 is the size from the finished Job_1 run. It is not zero, so the tick cannot tell from
    // the size alone that nothing was started.
    EXPECT_EQ(run.TotalSize, 3000);
    RunTickResult tick = RunTick(run);
    EXPECT_TRUE(tick.Ended);
    EXPECT_FALSE(tick.HasStatus);
    EXPECT_EQ(EndRun(run).Outcome, EndOutcome::NotStarted);
    EXPECT_TRUE(jobs->SectionExists("Job_2"));

    // At program start as well: sizes 0 and no target path.
    RunState fresh;
    tick = RunTick(fresh);
    EXPECT_TRUE(tick.Ended);
    EXPECT_FALSE(tick.HasStatus);
    EXPECT_EQ(EndRun(fresh).Outcome, EndOutcome::NotStarted);
}

// What the job section and the .tmp hold before Go, and the plan that must follow. In every case
// the resumed bytes and the queued lengths add up to the 2500000 bytes of the source.
struct PlanCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> section;  // keys before Go
    int64_t tmpSize;                                           // -1: no .tmp
    int32_t blockKb;
    int64_t resumed;
    std::vector<std::pair<int64_t, uint32_t>> queued;
    bool erased;
};

// 2500000 bytes: blocks 0, 1048576 and 2097152 (402848) at 1024 KBytes.
TEST_F(StartRunTest, PlanCountsOnlyExactRecordsBackedByTheTmp) {
    // A record counts when its offset starts a block, its length is that block's and the .tmp
    // reaches its end. At 1024 KBytes, Ofs_0 with 524288 has the wrong length and Ofs_524288
    // starts no block, but Ofs_2097152 with 402848 is exactly the last block. In a .tmp of 2000000
    // bytes the block at 1048576 does not count, since it ends at 2097152. With 1250 KBytes a
    // block has 1280000 bytes, which leaves 1220000 for the second.
    const PlanCase cases[] = {
        {"fresh", {}, -1, 1024, 0, {{0, 1048576}, {1048576, 1048576}, {2097152, 402848}}, false},
        {"one recorded",
         {{"zl", "2500000"}, {"zh", "0"}, {"Ofs_1048576", "1048576"}},
         2500000,
         1024,
         1048576,
         {{0, 1048576}, {2097152, 402848}},
         false},
        {"records of another block size do not count",
         {{"Ofs_0", "524288"}, {"Ofs_524288", "524288"}, {"Ofs_2097152", "402848"}},
         2500000,
         1024,
         402848,
         {{0, 1048576}, {1048576, 1048576}},
         false},
        {"records without a .tmp do not count",
         {{"Ofs_0", "1048576"}},
         -1,
         1024,
         0,
         {{0, 1048576}, {1048576, 1048576}, {2097152, 402848}},
         false},
        {"a .tmp too short for the record",
         {{"Ofs_0", "1048576"}, {"Ofs_1048576", "1048576"}},
         2000000,
         1024,
         1048576,
         {{1048576, 1048576}, {2097152, 402848}},
         false},
        {"another size erases the section",
         {{"zl", "2500001"}, {"Ofs_0", "1048576"}, {"src_5", "old"}},
         2500000,
         1024,
         0,
         {{0, 1048576}, {1048576, 1048576}, {2097152, 402848}},
         true},
        // (A data.bin.tmp here would be no job's: Go refuses to write over it.)
        {"another file name without records erases the section",
         {{"fname", "other.bin"}, {"src_5", "old"}},
         -1,
         1024,
         0,
         {{0, 1048576}, {1048576, 1048576}, {2097152, 402848}},
         true},
        {"same name, no size keys: kept",
         {{"fname", "data.bin"}, {"Ofs_0", "1048576"}, {"src_5", "old"}},
         2500000,
         1024,
         1048576,
         {{1048576, 1048576}, {2097152, 402848}},
         false},
        {"every block recorded",
         {{"Ofs_0", "1048576"}, {"Ofs_1048576", "1048576"}, {"Ofs_2097152", "402848"}},
         2500000,
         1024,
         2500000,
         {},
         false},
        {"another block size setting", {}, -1, 1250, 0, {{0, 1280000}, {1280000, 1220000}}, false},
    };
    const std::string src = Source("data.bin", PatternBytes(2500000));
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        jobs->EraseSection("Job_1");
        fs::remove(DataPath("data.bin.tmp"));
        for (auto& [key, value] : c.section) jobs->WriteString("Job_1", key, value);
        // A sparse file is enough, since the plan goes by the size of the .tmp and not by its
        // contents.
        if (c.tmpSize >= 0) MakeSparse(DataPath("data.bin.tmp"), c.tmpSize);
        std::vector<std::pair<int64_t, uint32_t>> queued;
        // Copies the plan while Start is still at work. Reports below 100 percent are passed over,
        // as the queue may not be complete by then.
        observer.OnProgress = [&](int percent) {
            if (percent < 100) return;
            for (size_t i = 0; i < run.BlockQueue.Count(); ++i)
                queued.emplace_back(run.BlockQueue.At(i)->Offset, run.BlockQueue.At(i)->Length);
        };
        // A worker that cannot open its source leaves the queue as planned.
        files.SetRule(src, {.OpensBeforeFail = 1});
        ASSERT_EQ(Start({src}, c.blockKb, 1).Outcome, StartOutcome::Started);
        EXPECT_EQ(run.ResumedBytes, c.resumed);
        // The running count starts from the resumed bytes, not from zero.
        EXPECT_EQ(run.DoneBytes.load(), c.resumed);
        EXPECT_EQ(queued, c.queued);
        // Go writes only src_0 here, so an old src_5 is never overwritten. It can go only with its
        // whole section, which makes it the mark for an erase.
        const bool hadOld = std::any_of(c.section.begin(), c.section.end(),
                                        [](const auto& key) { return key.first == "src_5"; });
        if (hadOld) {
            EXPECT_EQ(jobs->ReadString("Job_1", "src_5", "") == "old", !c.erased);
        }
        EXPECT_EQ(jobs->ReadInteger("Job_1", "zl", 0), 2500000);
        EXPECT_EQ(jobs->ReadInteger("Job_1", "srcn", 0), 1);
        EXPECT_EQ(jobs->ReadInteger("Job_1", "cs1", 0), 1);
        EXPECT_EQ(jobs->ReadInteger("Job_1", "cs2", 0), c.blockKb);
        EXPECT_EQ(jobs->ReadString("Job_1", "fname", ""), "data.bin");
        EXPECT_EQ(jobs->ReadString("Job_1", "src_0", ""), src);
        CancelRun(run);
        EndResult end = Finish();
        // With nothing queued the run completes in spite of the cancel. With blocks left, no
        // source can be opened, so it ends incomplete.
        EXPECT_EQ(end.Outcome, c.queued.empty() ? EndOutcome::Complete : EndOutcome::Incomplete);
        // The callback refers to this pass's queued, which is gone once the pass ends.
        observer.OnProgress = nullptr;
        files.SetRule(src, {});
        // A completed case leaves the finished file behind, which the next case must not find.
        fs::remove(DataPath("data.bin"));
    }
}

// Every block recorded: the workers find the queue empty at once, report
// only "Done", and the run completes.
TEST_F(StartRunTest, NothingLeftToCopy) {
    const std::string bytes = PatternBytes(3000);
    const std::string src = Source("data.bin", bytes);
    WriteFile(DataPath("data.bin.tmp"), bytes);
    jobs->WriteInteger("Job_1", "Ofs_0", 3000);
    // Blocks of 4 KBytes are larger than the 3000 bytes, so the single record covers the whole
    // file. The source is given twice to have two workers meet the empty queue.
    ASSERT_EQ(Start({src, src}, 4).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    for (auto& log : logs) EXPECT_EQ(log->States(), std::vector<std::string>{"Done"});
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    // Resumed bytes do not count as copied in this session.
    EXPECT_EQ(run.SessionBytes.load(), 0);
}

// A failed write while Go holds QueueLock: no worker runs, the state is idle
// and the lock is free.
TEST_F(StartRunTest, FailedSourceKeyWriteLeavesNothingRunning) {
    // The job file gets a folder of its own, so that removing it breaks the key writes but leaves
    // the source in place.
    const std::string jobDir = dir / "jobs";
    fs::create_directory(jobDir);
    jobs = std::make_unique<JobFile>(jobDir + "/tavrel.ini");
    const std::string src = Source("data.bin", PatternBytes(300000));
    // By 100 percent the earlier steps of Start are through, so the failure hits the writes that
    // follow the planning.
    observer.OnProgress = [&](int percent) {
        if (percent == 100) fs::remove_all(jobDir);
    };
    EXPECT_THROW(Start({src, src}, 64), EIniFileException);
    EXPECT_EQ(run.ActiveWorkers.load(), 0);
    EXPECT_FALSE(run.TargetPath);
    EXPECT_EQ(run.BlockQueue.Count(), 0u);
    // Taking the lock shows that the exception released it. It is given back at once, as the
    // fixture still uses this run.
    EXPECT_TRUE(run.QueueLock.try_lock());
    run.QueueLock.unlock();
    EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));
}

}  // namespace
}  // namespace tavrel::test
