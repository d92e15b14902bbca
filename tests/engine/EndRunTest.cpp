#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

using EndRunTest = EngineTest;

TEST_F(EndRunTest, FinalNameTakenKeepsTmpSectionAndTheFileInTheWay) {
    const std::string bytes = PatternBytes(5000, 31);
    const std::string src = Source("data.bin", bytes);
    files.SetRule(src, {.BlockReads = true});
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    // The final name is free at Go and taken during the run.
    WriteFile(DataPath("data.bin"), "someone else's file");
    files.ReleaseReads();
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

// A read-only source whose final name is taken during the run: the .tmp
// stays writable for its job, and the next Go gives the file the source's
// mode and time.
TEST_F(EndRunTest, AReadOnlySourceDoesNotLockTheJobOutOfItsTmp) {
    const std::string bytes = PatternBytes(5000, 32);
    const std::string src = Source("data.bin", bytes);
    ASSERT_EQ(::chmod(src.c_str(), 0444), 0);
    struct stat source {};
    ASSERT_EQ(::stat(src.c_str(), &source), 0);
    files.SetRule(src, {.BlockReads = true});
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    WriteFile(DataPath("data.bin"), "someone else's file");
    files.ReleaseReads();
    ASSERT_EQ(Finish().Outcome, EndOutcome::RenameFailed);
    struct stat tmp {};
    ASSERT_EQ(::stat(DataPath("data.bin.tmp").c_str(), &tmp), 0);
    EXPECT_NE(tmp.st_mode & S_IWUSR, 0u);  // root writes whatever the mode: look at it

    fs::remove(DataPath("data.bin"));
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    struct stat copy {};
    ASSERT_EQ(::stat(DataPath("data.bin").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0444u);
    EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
}

// A file system that does not know RENAME_NOREPLACE: link and unlink put the
// file in place, and still never replace a file that is there.
TEST_F(EndRunTest, RenameWithoutTheFlagLinksAndNeverReplaces) {
    const std::string bytes = PatternBytes(5000, 35);
    const std::string src = Source("data.bin", bytes);
    files.NoRenameFlag = true;
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));

    files.SetRule(src, {.BlockReads = true});
    fs::remove(DataPath("data.bin"));
    ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
    WriteFile(DataPath("data.bin"), "someone else's file");
    files.ReleaseReads();
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::RenameFailed);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), "someone else's file");
    EXPECT_EQ(ReadFile(DataPath("data.bin.tmp")), bytes);
}

// The end fails in its last steps: the job is never reported complete, the
// .tmp and the section stay, and the message names the file and the reason.
TEST_F(EndRunTest, FailedCutOrRenameKeepsTheJob) {
    const std::string bytes = PatternBytes(5000, 36);
    const std::string src = Source("data.bin", bytes);
    const struct {
        const char* name;
        std::atomic<int>& fault;
        int err;
        std::string message;
    } cases[] = {
        {"cut", files.CutError, EIO,
         "Cannot cut \"" + DataPath("data.bin.tmp") + "\" to its size: Input/output error."},
        {"rename", files.RenameError, EACCES,
         "Cannot rename \"" + DataPath("data.bin.tmp") + "\" to \"" + DataPath("data.bin") +
             "\": Permission denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault = c.err;
        ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
        const EndResult end = Finish();
        c.fault = 0;
        EXPECT_EQ(end.Outcome, EndOutcome::RenameFailed);
        EXPECT_EQ(end.Message, c.message);
        EXPECT_TRUE(jobs->SectionExists("Job_1"));
        EXPECT_FALSE(fs::exists(DataPath("data.bin")));
        // The next Go completes at once.
        ASSERT_EQ(Start({src}, 4).Outcome, StartOutcome::Started);
        EXPECT_EQ(run.ResumedBytes, 5000);
        EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
        EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
        fs::remove(DataPath("data.bin"));
    }
}

// Something outside cuts the .tmp short after its blocks were recorded: the
// end pads no zeros and says what happened; the next Go copies the blocks
// past the cut again and completes.
TEST_F(EndRunTest, TmpCutShortIsNeverPadded) {
    const std::string bytes = PatternBytes(300000, 37);
    const std::string src = Source("data.bin", bytes);
    ASSERT_EQ(Start({src}, 64).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitWorkersEnded(run));
    fs::resize_file(DataPath("data.bin.tmp"), 100000);
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::TmpTooShort);
    EXPECT_NE(end.Message.find("was cut short during the run: it holds 100000 bytes"),
              std::string::npos)
        << end.Message;
    EXPECT_FALSE(fs::exists(DataPath("data.bin")));
    EXPECT_EQ(fs::file_size(DataPath("data.bin.tmp")), 100000u);
    EXPECT_TRUE(jobs->SectionExists("Job_1"));

    ASSERT_EQ(Start({src}, 64).Outcome, StartOutcome::Started);
    EXPECT_EQ(run.ResumedBytes, 65536);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
}

TEST_F(EndRunTest, StaleBytesPastTheEndAreCut) {
    const std::string bytes = PatternBytes(5000, 32);
    const std::string src = Source("data.bin", bytes);
    // Left by an earlier, longer file of the same name.
    WriteFile(DataPath("data.bin.tmp"), PatternBytes(9000, 99));
    jobs->WriteString("Job_1", "zl", "9000");
    jobs->WriteString("Job_1", "fname", "data.bin");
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
