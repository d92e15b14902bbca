// The partial .tmp of a saved job in another data folder (the window's
// folder beside a --data folder), or of a folder job deep in its tree, has
// the file's size and zeros where its blocks are missing: it is never a
// source, by whatever path it is reached, and that folder's job file is
// only read.
#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;

class OtherDataFolderTest : public EngineTest {
protected:
    const std::string good = PatternBytes(6 * kBlock + 5, 31);

    // A data folder of its own holding a saved job for data.bin whose .tmp
    // misses one block in the middle; returns the .tmp's path.
    std::string OtherJob(const std::string& folder, const std::string& fname = "data.bin") {
        fs::create_directories(dir / folder);
        std::string partial = good;
        std::fill_n(partial.begin() + 3 * kBlock, kBlock, '\0');
        WriteFile(dir / folder + "/data.bin.tmp", partial);
        WriteFile(dir / folder + "/tavrel.ini",
                  "[Job_4]\nzl=" + std::to_string(good.size()) + "\nzh=0\ncs2=64\nfname=" +
                      fname + "\nsrc_0=/mnt/x/data.bin\nOfs_0=65536\n");
        return dir / folder + "/data.bin.tmp";
    }

    // The saved folder job Job_2 of the data folder `folder` (its job file
    // written as text, or through `store`), killed while x/f11.bin of its
    // tree "tree" was under way: returns that file's partial .tmp.
    std::string FolderJob(const std::string& folder, JobFile* store = nullptr) {
        fs::create_directories(folder + "/tree/x");
        std::string partial = good;
        std::fill_n(partial.begin() + 3 * kBlock, kBlock, '\0');
        WriteFile(folder + "/tree/x/f11.bin.tmp", partial);
        const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
            sections = {
                {"Job_2",
                 {{"folder", "1"}, {"fname", "tree"}, {"srcn", "1"}, {"src_0", "/mnt/x/tree"},
                  {"fcur", "x/f11.bin"}}},
                {"FolderFile_2",
                 {{"zl", std::to_string(good.size())}, {"zh", "0"}, {"cs2", "64"},
                  {"fname", "f11.bin"}, {"Ofs_0", "65536"}}},
            };
        std::string text;
        for (const auto& [section, keys] : sections) {
            text += "[" + section + "]\n";
            for (const auto& [key, value] : keys) {
                text += key + "=" + value + "\n";
                if (store) store->WriteString(section, key, value);
            }
        }
        if (!store) WriteFile(folder + "/tavrel.ini", text);
        return folder + "/tree/x/f11.bin.tmp";
    }

    // Down at Go, the .tmp opens once the run is under way: its worker
    // reports it and never reads it; the job file stays as it was.
    void ExpectNeverReadOnceUp(const std::string& tmp, const std::string& iniPath,
                               const std::string& job);
};

TEST_F(OtherDataFolderTest, ASavedJobsTmpElsewhereIsRefusedAtGo) {
    const std::string src = Source("a/data.bin", good);
    const std::string tmp = OtherJob("window");
    fs::create_directories(dir / "links");
    fs::create_symlink(tmp, dir / "links/data.bin");
    const std::string ini = ReadFile(dir / "window/tavrel.ini");
    for (const std::string& path :
         {tmp, dir / "window//data.bin.tmp", dir / "window/./data.bin.tmp", dir / "links/data.bin"}) {
        SCOPED_TRACE(path);
        const StartResult start = Start({src, path}, kBlockKb);
        ASSERT_EQ(start.Outcome, StartOutcome::Refused);
        EXPECT_NE(start.Reason.find("Source 2 \"" + path + "\" is the temporary file"),
                  std::string::npos)
            << start.Reason;
        EXPECT_NE(start.Reason.find("saved job Job_4"), std::string::npos) << start.Reason;
        EXPECT_FALSE(fs::exists(IniPath()));
    }
    EXPECT_EQ(ReadFile(dir / "window/tavrel.ini"), ini);
}

// A folder job's .tmp lies below the folder of its job file, in the job's
// tree; the job file may be another data folder's or the run's own.
TEST_F(OtherDataFolderTest, AFolderJobsTmpDeepInItsTreeIsRefusedAtGo) {
    const std::string src = Source("good/x/f11.bin", good);
    const std::string elsewhere = FolderJob(dir / "A");
    const std::string own = FolderJob(data.Path(), jobs.get());
    fs::create_directories(dir / "links");
    fs::create_symlink(elsewhere, dir / "links/f11.bin");
    fs::create_symlink(dir / "A/tree", dir / "links/tree");
    const std::string ini = ReadFile(dir / "A/tavrel.ini");
    for (const std::string& path :
         {elsewhere, dir / "A/tree/x/../x/f11.bin.tmp", dir / "links/f11.bin",
          dir / "links/tree/x/f11.bin.tmp", own}) {
        SCOPED_TRACE(path);
        const StartResult start = Start({src, path}, kBlockKb);
        ASSERT_EQ(start.Outcome, StartOutcome::Refused);
        EXPECT_NE(start.Reason.find("Source 2 \"" + path + "\" is the temporary file"),
                  std::string::npos)
            << start.Reason;
        EXPECT_NE(start.Reason.find("saved job Job_2"), std::string::npos) << start.Reason;
        EXPECT_FALSE(jobs->SectionExists("Job_1"));
    }
    EXPECT_EQ(ReadFile(dir / "A/tavrel.ini"), ini);
}

// A file of that name whose folder's job file has no job for it is a plain
// source.
TEST_F(OtherDataFolderTest, AFileNoJobThereOwnsIsASource) {
    OtherJob("folder", "other.bin");
    const std::string src = Source("a/data.bin", good);
    WriteFile(dir / "folder/data.bin.tmp", good);
    ASSERT_EQ(Start({src, dir / "folder/data.bin.tmp"}, kBlockKb).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == good);
}

// Down at Go, there during the run: its worker never reads it.
TEST_F(OtherDataFolderTest, ATmpElsewhereThatAppearsLaterIsNeverRead) {
    ExpectNeverReadOnceUp(OtherJob("window"), dir / "window/tavrel.ini", "Job_4");
}

TEST_F(OtherDataFolderTest, AFolderJobsTmpThatAppearsLaterIsNeverRead) {
    ExpectNeverReadOnceUp(FolderJob(dir / "A"), dir / "A/tavrel.ini", "Job_2");
}

void OtherDataFolderTest::ExpectNeverReadOnceUp(const std::string& tmp, const std::string& iniPath,
                                                const std::string& job) {
    const std::string src = Source("a/data.bin", good);
    const std::string ini = ReadFile(iniPath);
    files.SetRule(tmp, {.FailOpen = true});
    files.SetRule(src, {.BlockReads = true});
    ASSERT_EQ(Start({src, tmp}, kBlockKb).Outcome, StartOutcome::Started);
    files.SetRule(tmp, {});
    EXPECT_TRUE(WaitUntil(run, [&] { return !logs[1]->Problems().empty(); }));
    files.ReleaseReads();
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == good);
    EXPECT_EQ(files.ReadsOf(tmp), 0);
    ASSERT_FALSE(logs[1]->Problems().empty());
    EXPECT_NE(logs[1]->Problems().front().find("saved job " + job), std::string::npos)
        << logs[1]->Problems().front();
    EXPECT_EQ(ReadFile(iniPath), ini);
}

}  // namespace
}  // namespace tavrel::test
