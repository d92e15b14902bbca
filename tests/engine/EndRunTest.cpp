#include <sys/resource.h>

#include <csignal>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

using EndRunTest = EngineTest;

TEST_F(EndRunTest, FinalNameTakenKeepsTmpSectionAndTheFileInTheWay) {
    const std::string bytes = PatternBytes(5000, 31);
    const std::string src = Source("data.bin", bytes);
    WriteFile(DataPath("data.bin"), "someone else's file");
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::RenameFailed);
    EXPECT_NE(end.Message.find(DataPath("data.bin")), std::string::npos) << end.Message;
    EXPECT_EQ(ReadFile(DataPath("data.bin")), "someone else's file");
    EXPECT_EQ(ReadFile(DataPath("data.bin.tmp")), bytes);
    EXPECT_TRUE(jobs->SectionExists("Job_1"));
    EXPECT_FALSE(run.TargetPath);

    // Once the way is clear, the next Go completes without copying again.
    fs::remove(DataPath("data.bin"));
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    EXPECT_EQ(run.ResumedBytes, 5000);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

TEST_F(EndRunTest, StaleBytesPastTheEndAreCut) {
    const std::string bytes = PatternBytes(5000, 32);
    const std::string src = Source("data.bin", bytes);
    WriteFile(DataPath("data.bin.tmp"), PatternBytes(9000, 99));
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

// A Load between the last worker and the end makes another job current:
// the end still erases the section of the job that ran, and only that one.
TEST_F(EndRunTest, EndErasesTheRunsOwnSection) {
    const std::string src = Source("data.bin", PatternBytes(5000, 33));
    jobs->WriteInteger("Job_2", "srcn", 1);
    ASSERT_EQ(Start({src}, 4, 0, "Job_1").Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitWorkersEnded(run));
    std::string currentJob = "Job_2";  // what the window's Load would do
    jobs->WriteString(currentJob, "src_0", "loaded");
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_EQ(jobs->ReadString("Job_2", "src_0", ""), "loaded");
}

// The job file cannot be rewritten at the end (a file size limit stands in
// for a full disk): the run still completes and the error comes back.
TEST_F(EndRunTest, EraseFailureIsReportedNotThrown) {
    const std::string src = Source("data.bin", PatternBytes(5000, 34));
    jobs->WriteInteger("Job_2", "srcn", 1);
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitWorkersEnded(run));
    ASSERT_TRUE(RunTick(run).Ended);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    EndResult end = EndRun(run);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_EQ(end.EraseError, "Unable to write to " + IniPath());
    EXPECT_FALSE(run.TargetPath);
    EXPECT_TRUE(fs::exists(DataPath("data.bin")));
}

}  // namespace
}  // namespace tavrel::test
