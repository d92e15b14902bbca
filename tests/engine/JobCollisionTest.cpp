// One job's files never taken for another's: Go refuses, before it writes
// anything, whatever would mix two files, and a new list never erases an
// unfinished job.
#include <unistd.h>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

using JobCollisionTest = EngineTest;

constexpr size_t kSize = 300000;

TEST_F(JobCollisionTest, RefusedBeforeAnythingIsWritten) {
    const std::string bytes = PatternBytes(kSize, 50);
    const std::string src = Source("share/data.bin", bytes);
    const std::string tmp = DataPath("data.bin.tmp");
    const std::string final = DataPath("data.bin");
    const struct Case {
        const char* name;
        std::function<void()> setUp;
        std::vector<std::string> rows;
        const char* reasonHas;
    } cases[] = {
        {"a saved job for the same name",
         [&] { WriteFile(IniPath(), "[Job_4]\nfname=data.bin\nzl=1\n"); },
         {src},
         "The saved job Job_4 is for the same file \"data.bin\""},
        {"the .tmp as a source",
         [&] { WriteFile(tmp, std::string(kSize, '\0')); },
         {src, tmp},
         "is this job's own temporary file"},
        {"the .tmp through a link as a source",
         [&] {
             WriteFile(tmp, std::string(kSize, '\0'));
             fs::create_symlink(tmp, dir / "link.bin");
         },
         {src, dir / "link.bin"},
         "is this job's own temporary file"},
        {"the finished file as a source",
         [&] { WriteFile(final, bytes); },
         {src, final},
         "is this job's own finished file"},
        {"the final name taken",
         [&] { WriteFile(final, "another file"); },
         {src},
         "is already in the data folder"},
        {"a .tmp that is a symlink",
         [&] {
             WriteFile(dir / "elsewhere.bin", "x");
             fs::create_symlink(dir / "elsewhere.bin", tmp);
         },
         {src},
         "is not a plain file"},
        {"a .tmp that is a folder",
         [&] { fs::create_directory(tmp); },
         {src},
         "is not a plain file"},
        {"a name ending in .tmp", [] {}, {Source("x.TMP", bytes)}, "ends in \".tmp\""},
        {"a name with a vertical tab at its end",
         [] {},
         {Source("data.bin\v", bytes)},
         "begins or ends with a blank"},
        {"a name with a form feed at its start",
         [] {},
         {Source("\fdata.bin", bytes)},
         "begins or ends with a blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {IniPath(), tmp, final, dir / "link.bin"})
            fs::remove_all(path);
        c.setUp();
        const std::string iniBefore = fs::exists(IniPath()) ? ReadFile(IniPath()) : "";
        const StartResult result = Start(c.rows, 64);
        EXPECT_EQ(result.Outcome, StartOutcome::Refused);
        EXPECT_NE(result.Reason.find(c.reasonHas), std::string::npos) << result.Reason;
        EXPECT_EQ(fs::exists(IniPath()) ? ReadFile(IniPath()) : "", iniBefore);
        EXPECT_FALSE(run.TargetPath);
        EXPECT_EQ(run.ActiveWorkers.load(), 0);
    }
}

// A cancelled job stays the current one; a new list for another file must not
// erase its records: it goes to a free section and the old job stays saved.
TEST_F(JobCollisionTest, NewListForAnotherFileLeavesTheUnfinishedJobSaved) {
    const std::string a = Source("a/first.bin", PatternBytes(kSize, 51));
    files.SetRule(a, {.SlowReadMs = 30});
    ASSERT_EQ(Start({a}, 64, 1).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [&] { return !logs[0]->Reads().empty(); }));
    CancelRun(run);
    ASSERT_EQ(Finish().Outcome, EndOutcome::Incomplete);
    const auto recorded = Records(kSize, 65536);
    ASSERT_FALSE(recorded.empty());
    files.SetRule(a, {});

    const std::string bBytes = PatternBytes(kSize, 52);
    const std::string b = Source("b/second.bin", bBytes);
    const StartResult result = Start({b}, 64, 0, "Job_1");
    ASSERT_EQ(result.Outcome, StartOutcome::Started);
    EXPECT_EQ(result.Section, "Job_2");
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("second.bin")), bBytes);
    EXPECT_EQ(Records(kSize, 65536), recorded);
    EXPECT_EQ(jobs->ReadString("Job_1", "fname", ""), "first.bin");
    EXPECT_FALSE(jobs->SectionExists("Job_2"));

    // A size change under the same name still erases: both would share one .tmp.
    const std::string longer = Source("c/first.bin", PatternBytes(kSize + 1, 53));
    ASSERT_EQ(Start({longer}, 64, 0, "Job_1").Section, "Job_1");
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_EQ(ReadFile(DataPath("first.bin")), PatternBytes(kSize + 1, 53));
}

// A run that died between its rename and its erase: the next Go finds the
// finished file whole and every block recorded, erases the section and copies
// nothing. A finished file that does not match is in the way instead.
TEST_F(JobCollisionTest, JobFinishedBeforeItsEraseIsClosed) {
    const std::string bytes = PatternBytes(kSize, 54);
    const std::string src = Source("data.bin", bytes);
    ASSERT_EQ(Start({src}, 64).Outcome, StartOutcome::Started);
    ASSERT_TRUE(WaitWorkersEnded(run));
    const std::string ini = ReadFile(IniPath());
    ASSERT_EQ(Finish().Outcome, EndOutcome::Complete);
    WriteFile(IniPath(), ini);  // the erase never happened

    StartResult result = Start({src}, 64);
    EXPECT_EQ(result.Outcome, StartOutcome::FinishedEarlier);
    EXPECT_NE(result.Reason.find("already complete"), std::string::npos) << result.Reason;
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_EQ(ReadFile(DataPath("data.bin")), bytes);
    EXPECT_TRUE(logs[0]->States().empty());

    // The same, but one record is missing: the file is in the way.
    WriteFile(IniPath(), ini);
    jobs->WriteInteger("Job_1", "Ofs_65536", 0);
    EXPECT_EQ(Start({src}, 64).Outcome, StartOutcome::Refused);
    EXPECT_TRUE(jobs->SectionExists("Job_1"));
}

// Go finds out that the job file cannot be written before it writes
// anything, also when resuming a job whose keys would all stay the same.
TEST_F(JobCollisionTest, UnwritableJobFileIsFoundAtGo) {
    const std::string jobDir = dir / "jobs";
    fs::create_directory(jobDir);
    jobs = std::make_unique<JobFile>(jobDir + "/tavrel.ini");
    const std::string src = Source("data.bin", PatternBytes(kSize, 55));
    files.SetRule(src, {.OpensBeforeFail = 1});
    ASSERT_EQ(Start({src}, 64, 0).Outcome, StartOutcome::Started);
    CancelRun(run);
    ASSERT_EQ(Finish().Outcome, EndOutcome::Incomplete);
    files.SetRule(src, {});

    // The job file as a folder of its own cannot take writes.
    const std::string ini = ReadFile(jobDir + "/tavrel.ini");
    fs::remove(jobDir + "/tavrel.ini");
    fs::create_directory(jobDir + "/tavrel.ini");
    EXPECT_THROW(Start({src}, 64, 0), EIniFileException);
    fs::remove(jobDir + "/tavrel.ini");
    WriteFile(jobDir + "/tavrel.ini", ini);
    fs::remove_all(jobDir);
    try {
        Start({src}, 64, 0);
        ADD_FAILURE() << "Go started with its job file's folder gone";
    } catch (const EIniFileException& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + jobDir + "/tavrel.ini");
    }
    EXPECT_FALSE(run.TargetPath);
    EXPECT_EQ(files.ReadsOf(src), 0);
    // Made by the first Go; nothing was written to it since.
    EXPECT_EQ(fs::file_size(DataPath("data.bin.tmp")), 0u);
}

}  // namespace
}  // namespace tavrel::test
