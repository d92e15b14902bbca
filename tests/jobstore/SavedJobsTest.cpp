/*
 * Checks the functions that treat a job file's sections as saved jobs: listing them, reading a
 * section's number, loading sources and settings, and deleting a job with its temporary file. The
 * tests write the ini text directly or through a JobFile, call the function, and compare its
 * result with what is left in the folder. Deletion gets the most cases, because it may remove a
 * file from disk only when no other job or run uses that name.
 */
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "JobFile.h"
#include "SavedJobs.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using SavedJobs = StoreTest;

TEST_F(SavedJobs, ListsJobsZeroTo127WithKeys) {
    JobFile jobFile(path_);
    // There is no file yet; that gives an empty list, and the same store must see the file written
    // next.
    EXPECT_TRUE(ListSavedJobs(jobFile).empty());

    WriteBytes(path_,
               "[Job_0]\nfname=zero.bin\n"
               "[Job_5]\n"
               "[Job_3]\nzl=1\n"
               "[Job_127]\nfname=last.bin\n"
               "[Job_128]\nfname=beyond.bin\n"
               "[Job_7]\nfname=zero.bin\n");
    const std::vector<SavedJob> jobs = ListSavedJobs(jobFile);
    ASSERT_EQ(jobs.size(), 4u);
    // Ordered by number, not by place in the file. Job_5 is left out because it has no keys and
    // Job_128 because it is past the range, while Job_3 stays with an empty name and two jobs may
    // share one.
    const SavedJob expected[] = {{0, "zero.bin"}, {3, ""}, {7, "zero.bin"}, {127, "last.bin"}};
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].Number, expected[i].Number);
        EXPECT_EQ(jobs[i].FileName, expected[i].FileName);
    }
}

// The prefix matches in any case and only digits may follow it; -1 means the section is no job.
// Leading zeros are accepted, so Job_01 is 1. INT32_MAX is the highest number: 2147483648 gives
// -1, as does a number too long for 64 bits.
TEST(JobSectionRule, OnlyJobAndADecimalNumberIsAJob) {
    const struct {
        const char* section;
        int64_t number;
    } cases[] = {
        {"Job_1", 1},         {"job_7", 7},           {"JOB_0", 0},
        {"Job_01", 1},        {"Job_2147483647", INT32_MAX}, {"Job_0000000000000000003", 3},
        {"Job_1x", -1},       {"Job_", -1},           {"Job_-1", -1},
        {"Job_+1", -1},       {"Job_ 1", -1},         {"Job_2147483648", -1},
        {"Job_99999999999999999999", -1},             {"Jobs_1", -1},
        {"Job1", -1},         {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(JobSectionNumber(c.section), c.number) << c.section;
}

TEST_F(SavedJobs, LoadReadsSourcesAndSettings) {
    WriteBytes(path_,
               "[Job_1]\nsrcn=3\ncs1=2000\ncs2=256\nsrc_0=/a/data.bin\nsrc_2=/c/data.bin\n"
               "src_3=/stale\n"
               "[Job_2]\nsrcn=1\nsrc_0=/x\n"
               "[Job_3]\nsrcn=-4\ncs1=junk\n"
               "[Job_4]\nsrcn=2147483647\n");
    JobFile jobFile(path_);

    const LoadedJob first = LoadSavedJob(jobFile, "Job_1");
    // srcn=3 reads src_0 to src_2. The missing src_1 stays as an empty entry so that later sources
    // keep their positions, and src_3 lies past the count and is ignored.
    EXPECT_EQ(first.Sources, (std::vector<std::string>{"/a/data.bin", "", "/c/data.bin"}));
    EXPECT_EQ(first.PauseMs, 2000);
    EXPECT_EQ(first.BlockKb, 256);

    const LoadedJob second = LoadSavedJob(jobFile, "Job_2");
    EXPECT_EQ(second.Sources, std::vector<std::string>{"/x"});
    // Settings that are missing fall back to 5000 and 4096; the unreadable cs1 of Job_3 below does
    // the same.
    EXPECT_EQ(second.PauseMs, 5000);
    EXPECT_EQ(second.BlockKb, 4096);

    const LoadedJob broken = LoadSavedJob(jobFile, "Job_3");
    EXPECT_TRUE(broken.Sources.empty());
    EXPECT_EQ(broken.PauseMs, 5000);

    // The count comes from the file, so it is capped before it sets the size of the list. No src_
    // key is needed to reach the cap.
    EXPECT_EQ(LoadSavedJob(jobFile, "Job_4").Sources.size(),
              static_cast<size_t>(kMaxLoadedSources));
    EXPECT_TRUE(LoadSavedJob(jobFile, "Job_9").Sources.empty());
}

TEST_F(SavedJobs, DeleteErasesTheSectionAndOnlyTheJobsOwnTemporaryFile) {
    struct Case {
        const char* name;
        const char* fname;
        const char* otherJobFname;  // another job in the file, listed or not
        const char* busy;
        // The expected result of DeleteSavedJob: whether the temporary file was removed. The
        // section goes in either case.
        bool removed;
    };
    const Case cases[] = {
        {"own temporary file", "data.bin", "other.bin", "", true},
        {"shared with a listed job", "data.bin", "data.bin", "", false},
        {"name differs only in case", "data.bin", "DATA.bin", "", true},
        {"in use by a run", "data.bin", "other.bin", "data.bin", false},
        {"no fname", "", "other.bin", "", false},
        {"dot", ".", "other.bin", "", false},
        {"dot dot", "..", "other.bin", "", false},
        {"a path", "sub/data.bin", "other.bin", "", false},
    };
    // Job_200 is beyond the listed range, yet its fname must protect a shared temporary file just
    // as that of Job_2 does.
    for (const bool otherListed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (otherListed ? ", other job listed" : ", other job unlisted"));
            const char* otherSection = otherListed ? "Job_2" : "Job_200";
            WriteBytes(path_, "[Job_1]\nzl=1\nfname=" + std::string(c.fname) + "\n[" +
                                  otherSection + "]\nfname=" + c.otherJobFname +
                                  "\n[Job_3]\nfname=x.bin\n");
            const std::string finished = dir_ + "/data.bin";
            // Written anew each round, since a round that expects removal deletes it.
            WriteBytes(dir_ + "/data.bin.tmp", "partial");
            WriteBytes(finished, "finished copy");

            JobFile jobFile(path_);
            EXPECT_EQ(DeleteSavedJob(jobFile, 1, dir_, c.busy), c.removed);
            EXPECT_FALSE(jobFile.SectionExists("Job_1"));
            EXPECT_EQ(jobFile.ReadString(otherSection, "fname", ""), c.otherJobFname);
            EXPECT_EQ(jobFile.ReadString("Job_3", "fname", ""), "x.bin");
            // The file must be gone exactly when removal was expected for data.bin, and still be
            // there in the other cases.
            EXPECT_EQ(access((dir_ + "/data.bin.tmp").c_str(), F_OK) == 0,
                      !(c.removed && std::string(c.fname) == "data.bin"));
            EXPECT_EQ(ReadBytes(finished), "finished copy");
            EXPECT_EQ(ReadBytes(path_).find("[Job_1]"), std::string::npos);
            unlink((dir_ + "/data.bin.tmp").c_str());
        }
    }
}

TEST_F(SavedJobs, DeleteNeverRemovesTheJobFileItself) {
    const std::string jobPath = dir_ + "/jobs.tmp";
    // The fname "jobs" with ".tmp" added gives jobs.tmp, the path of the job file itself, so the
    // name must be refused even though no other job uses it.
    WriteBytes(jobPath, "[Job_1]\nfname=jobs\n");
    JobFile jobFile(jobPath);
    EXPECT_FALSE(DeleteSavedJob(jobFile, 1, dir_, ""));
    EXPECT_EQ(ReadBytes(jobPath), "");
}

TEST_F(SavedJobs, DeleteKeepsTheOtherJobsInTheList) {
    JobFile jobFile(path_);
    for (int n = 1; n <= 4; ++n) {
        jobFile.WriteString("Job_" + std::to_string(n), "fname", "f" + std::to_string(n));
    }
    // Takes a job from the middle; the others keep their numbers, leaving a gap between 1 and 3.
    DeleteSavedJob(jobFile, 2, dir_, "");
    const std::vector<SavedJob> jobs = ListSavedJobs(jobFile);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].Number, 1);
    EXPECT_EQ(jobs[0].FileName, "f1");
    EXPECT_EQ(jobs[1].Number, 3);
    EXPECT_EQ(jobs[1].FileName, "f3");
    EXPECT_EQ(jobs[2].Number, 4);
    EXPECT_EQ(jobs[2].FileName, "f4");
}

}  // namespace
}  // namespace tavrel::testing
