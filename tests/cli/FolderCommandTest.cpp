// tavrel-copy with folders for sources, on trees made by the test: a line
// for every file and the list of files not copied, the exit status, rows
// that mix files and folders, a saved folder job resumed by --resume, and
// kill -9 at random moments during a run of a few hundred files.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "CliFixture.h"
#include "FolderJob.h"
#include "JobFile.h"

namespace tavrel::test {
namespace {

// The "file-end" lines of --events: path -> fate.
std::map<std::string, std::string> FileEnds(const std::string& out) {
    std::map<std::string, std::string> ends;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("file-end ", 0) != 0) continue;
        const size_t tab = line.find('\t');
        const size_t tab2 = line.find('\t', tab + 1);
        ends[line.substr(tab + 1, tab2 - tab - 1)] = line.substr(9, tab - 9);
    }
    return ends;
}

// The files whose copy began ("file N of M PATH").
std::set<std::string> FilesStarted(const std::string& out) {
    std::set<std::string> started;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("file ", 0) != 0) continue;
        const size_t of = line.find(" of ");
        const size_t space = line.find(' ', of + 4);
        started.insert(line.substr(space + 1));
    }
    return started;
}

class FolderCommandTest : public CliTest {
protected:
    // A file of the test's trees, its folders made first.
    static void Put(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, bytes);
    }
};

TEST_F(FolderCommandTest, EveryFileHasItsLineAndTheFilesNotCopiedAreListed) {
    const std::string named = "sub dir/Gr\xC3\xBC\xC3\x9F" "e und K\xC3\xBCsse.txt";
    const std::map<std::string, std::string> both = {
        {"disk.img", PatternBytes(200 * 1024 + 3, 1)},
        {"a/b/c/deep.bin", PatternBytes(9000, 2)},
        {"empty", ""},
        {named, PatternBytes(777, 3)},
        {"bad.bin", PatternBytes(4000, 4)},
        {"taken.bin", PatternBytes(100, 5)},
    };
    for (const auto& [rel, bytes] : both) {
        Put(dir / ("s1/vm/" + rel), bytes);
        Put(dir / ("s2/vm/" + rel), bytes);
    }
    Put(dir / "s1/vm/lonely.bin", PatternBytes(5000, 6));
    Put(dir / "s1/vm/odd.bin", PatternBytes(5000, 7));
    Put(dir / "s2/vm/odd.bin", PatternBytes(5001, 7));
    fs::create_directories(dir / "s1/vm/empty dir");
    Put(dir / "s1/vm/a/SHA256SUMS", Sha256Hex(both.at("a/b/c/deep.bin")) + "  b/c/deep.bin\n");
    Put(dir / "s1/vm/SHA256SUMS", Sha256Hex("not these bytes") + "  bad.bin\n" +
                                            Sha256Hex(both.at("disk.img")) + " *disk.img\n");
    fs::create_directories(data / "vm");
    Put(data / "vm/taken.bin", "someone else's");

    const std::vector<std::string> args =
        InData({"--events", "-b", "16", dir / "s1/vm", dir / "s2/vm/"});
    ASSERT_EQ(Run(args), 1) << Err();
    const std::map<std::string, std::string> expected = {
        {"disk.img", "verified"},   {"a/b/c/deep.bin", "verified"}, {"empty", "copied"},
        {named, "copied"},          {"bad.bin", "not-copied"},      {"taken.bin", "not-copied"},
        {"lonely.bin", "copied"},   {"odd.bin", "not-copied"},      {"SHA256SUMS", "copied"},
        {"a/SHA256SUMS", "copied"},
    };
    EXPECT_EQ(FileEnds(Out()), expected) << Out();
    EXPECT_TRUE(OutHas("end folder-incomplete copied=7 skipped=0 not-copied=3 pending=0 read=" +
                       std::to_string(200 * 1024 + 3 + 9000 + 777 + 5000 + 4000 +
                                      ReadFile(dir / "s1/vm/SHA256SUMS").size() +
                                      ReadFile(dir / "s1/vm/a/SHA256SUMS").size())))
        << Out();
    for (const auto& [rel, fate] : expected) {
        if (fate == "copied" || fate == "verified") {
            EXPECT_EQ(ReadFile(data / ("vm/" + rel)), ReadFile(dir / ("s1/vm/" + rel))) << rel;
        }
    }
    EXPECT_EQ(ReadFile(data / "vm/taken.bin"), "someone else's");
    EXPECT_TRUE(fs::is_directory(data / "vm/empty dir"));

    // The folder is one saved job, whatever its number of files.
    ASSERT_EQ(Run(InData({"--list"})), 0);
    EXPECT_TRUE(OutHas("Job_1  vm  folder, 7 of 10 files done  blocks of 16 KBytes")) << Out();

    // A person gets the list of files not copied, each with why.
    fs::remove(data / "vm/taken.bin");
    Put(dir / "s1/vm/SHA256SUMS", Sha256Hex(both.at("bad.bin")) + "  bad.bin\n" +
                                            Sha256Hex(both.at("disk.img")) + " *disk.img\n");
    Put(dir / "s2/vm/SHA256SUMS", ReadFile(dir / "s1/vm/SHA256SUMS"));
    ASSERT_EQ(Run(InData({"-b", "16", dir / "s1/vm", dir / "s2/vm"})), 1);
    EXPECT_NE(Err().find("not copied: odd.bin: The sources hold it in different sizes"),
              std::string::npos)
        << Err();
    EXPECT_EQ(Err().find("not copied: bad.bin"), std::string::npos) << Err();
    EXPECT_EQ(ReadFile(data / "vm/bad.bin"), both.at("bad.bin"));

    // Once the sources agree, --resume finishes the saved folder job from its
    // rows, and reads only the file that is left.
    Put(dir / "s2/vm/odd.bin", PatternBytes(5000, 7));
    ASSERT_EQ(Run(InData({"--events", "--resume", "Job_1"})), 0) << Err();
    EXPECT_TRUE(OutHas("end folder-complete copied=1 skipped=9 not-copied=0 pending=0 read=5000"))
        << Out();
    JobFile jobs(data / "tavrel.ini");
    EXPECT_TRUE(jobs.ReadSections().empty());
}

// A folder copied whole, run again as a nightly job would: every file is
// already there, nothing is read and the exit status is 0; a file new on
// the shares is the only one copied; a file in the way with another size is
// still reported and not replaced.
TEST_F(FolderCommandTest, AFinishedFolderRunAgainCopiesOnlyWhatIsNew) {
    const std::map<std::string, std::string> tree = {
        {"disk.img", PatternBytes(100 * 1024 + 3, 1)},
        {"a/b/deep.bin", PatternBytes(9000, 2)},
        {"empty", ""},
    };
    for (const auto& [rel, bytes] : tree) {
        Put(dir / ("s1/vm/" + rel), bytes);
        Put(dir / ("s2/vm/" + rel), bytes);
    }
    fs::create_directories(dir / "s1/vm/empty dir");
    const std::vector<std::string> args =
        InData({"--events", "-b", "16", dir / "s1/vm", dir / "s2/vm"});
    ASSERT_EQ(Run(args), 0) << Err();

    ASSERT_EQ(Run(args), 0) << Err() << Out();
    EXPECT_TRUE(FilesStarted(Out()).empty()) << Out();
    const std::map<std::string, std::string> there = {
        {"disk.img", "already-there"}, {"a/b/deep.bin", "already-there"}, {"empty", "already-there"}};
    EXPECT_EQ(FileEnds(Out()), there) << Out();
    EXPECT_TRUE(OutHas("end folder-complete copied=0 skipped=3 not-copied=0 pending=0 read=0"))
        << Out();
    EXPECT_TRUE(JobFile(data / "tavrel.ini").ReadSections().empty());

    Put(dir / "s1/vm/a/new.bin", PatternBytes(7000, 3));
    Put(dir / "s2/vm/a/new.bin", PatternBytes(7000, 3));
    Put(dir / "s1/vm/taken.bin", PatternBytes(100, 4));
    Put(data / "vm/taken.bin", "someone else's");
    ASSERT_EQ(Run(args), 1) << Err();
    EXPECT_EQ(FilesStarted(Out()), (std::set<std::string>{"a/new.bin"})) << Out();
    EXPECT_EQ(FileEnds(Out()).at("a/new.bin"), "copied");
    EXPECT_EQ(FileEnds(Out()).at("taken.bin"), "not-copied");
    EXPECT_TRUE(OutHas("end folder-incomplete copied=1 skipped=3 not-copied=1 pending=0 read=7000"))
        << Out();
    EXPECT_EQ(ReadFile(data / "vm/a/new.bin"), PatternBytes(7000, 3));
    EXPECT_EQ(ReadFile(data / "vm/taken.bin"), "someone else's");
}

// A single file keeps its source's modification time (to the nanosecond)
// and permission bits, never setuid.
TEST_F(FolderCommandTest, ASingleFileKeepsItsSourcesTimeAndMode) {
    const std::string bytes = PatternBytes(50 * 1024 + 1, 5);
    for (const char* share : {"s1", "s2"}) {
        const std::string path = dir / (std::string(share) + "/one.bin");
        Put(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), 04640), 0);
        struct timespec times[2] {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = 1234567890;
        times[1].tv_nsec = 987654321;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    ASSERT_EQ(Run(InData({"-b", "16", "--pause", "0", dir / "s1/one.bin", dir / "s2/one.bin"})),
              0)
        << Err();
    EXPECT_EQ(ReadFile(data / "one.bin"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((data / "one.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FolderCommandTest, RowsThatMixFilesAndFoldersAreRefused) {
    Put(dir / "s1/vm/x.bin", "x");
    Put(dir / "s2/x.bin", "x");
    ASSERT_EQ(Run(InData({dir / "s1/vm", dir / "s2/x.bin"})), 2);
    EXPECT_NE(Err().find("The sources mix files and folders"), std::string::npos) << Err();
    EXPECT_FALSE(fs::exists(data / "tavrel.ini"));
}

// A file of the folder's name is another job: the folder's saved job is
// neither resumed as one file nor written into.
TEST_F(FolderCommandTest, AFileNamedAsTheFolderLeavesTheFolderJobAlone) {
    Put(dir / "s1/vm/a.bin", "a");
    Put(dir / "s2/vm/a.bin", "bb");
    ASSERT_EQ(Run(InData({dir / "s1/vm", dir / "s2/vm"})), 1);
    const std::string before = ReadFile(data / "tavrel.ini");
    Put(dir / "file/vm", "a file named vm");
    EXPECT_EQ(Run(InData({dir / "file/vm"})), 2);
    EXPECT_EQ(ReadFile(data / "tavrel.ini"), before);
}

TEST_F(FolderCommandTest, DeleteRemovesTheFolderJobAndItsFileUnderWay) {
    Put(dir / "s1/big/a.bin", PatternBytes(10, 1));
    Put(dir / "s1/big/b.bin", PatternBytes(32 << 20, 2));
    const pid_t pid = Spawn(InData({"--events", "-b", "4", dir / "s1/big"}));
    ASSERT_TRUE(WaitForOut("file 2 of 2 b.bin"));
    for (int i = 0; i < 12000 && !fs::exists(data / "big/b.bin.tmp"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    Wait(pid);
    ASSERT_TRUE(fs::exists(data / "big/b.bin.tmp"));
    ASSERT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();
    EXPECT_FALSE(fs::exists(data / "big/b.bin.tmp"));
    EXPECT_EQ(ReadFile(data / "big/a.bin"), PatternBytes(10, 1));
    EXPECT_TRUE(JobFile(data / "tavrel.ini").ReadSections().empty());
}

// A folder run killed while a file was under way leaves that file's .tmp
// deep in its tree, at full length where a row hung on a block, with zeros
// there. Given as a source of a single file, with the run's data folder
// another one or the folder job's own, it is refused, and nothing is made.
TEST_F(FolderCommandTest, AFolderJobsTmpIsNeverASource) {
    const std::string jobFolder = dir / "A";
    const std::string good = PatternBytes(32 << 20, 2);
    Put(dir / "s1/tree/x/f11.bin", good);
    Put(dir / "good/x/f11.bin", good);
    fs::create_directories(jobFolder);
    const pid_t pid = Spawn({"--data", jobFolder, "--events", "-b", "4", dir / "s1/tree"});
    ASSERT_TRUE(WaitForOut("file 1 of 1 x/f11.bin"));
    const std::string tmp = jobFolder + "/tree/x/f11.bin.tmp";
    for (int i = 0; i < 12000 && !fs::exists(tmp); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    Wait(pid);
    ASSERT_TRUE(fs::exists(tmp));
    std::string partial = good;
    std::fill_n(partial.begin() + (20 << 20), 261 * 1024, '\0');
    WriteFile(tmp, partial);
    const std::string ini = ReadFile(jobFolder + "/tavrel.ini");

    for (const std::string& dataFolder : {data.Path(), jobFolder}) {
        SCOPED_TRACE(dataFolder);
        EXPECT_EQ(Run({"--data", dataFolder, dir / "good/x/f11.bin", tmp}), 2) << Out();
        const std::string said = Out() + Err();
        EXPECT_NE(said.find(tmp), std::string::npos) << said;
        EXPECT_NE(said.find("saved job Job_1"), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(dataFolder + "/f11.bin"));
    }
    EXPECT_EQ(ReadFile(tmp), partial);
    EXPECT_EQ(ReadFile(jobFolder + "/tavrel.ini"), ini);
}

// A folder job "big" whose file b.bin (3 blocks of 4 KiB) is under way with
// its first block recorded, as a killed run of today's build leaves it:
// [Job_1] and its [FolderFile_1], and the .tmp with that block.
class SavedFolderJobTest : public FolderCommandTest {
protected:
    static constexpr uint32_t kBlock = 4096;
    void SetUp() override {
        Put(dir / "s1/big/a.bin", a);
        Put(dir / "s1/big/b.bin", b);
        Put(data / "big/b.bin.tmp", b.substr(0, kBlock) + std::string(2 * kBlock, '\0'));
    }
    std::string Header(const std::string& section) const {
        return "[" + section + "]\nfolder=1\nfname=big\nsrcn=1\nsrc_0=" + (dir / "s1/big") +
               "\ncs1=0\ncs2=4\nfiles=2\nfcur=b.bin\n";
    }
    std::string FileSection(const std::string& section) const {
        return "[" + section + "]\nzl=" + std::to_string(b.size()) +
               "\nzh=0\nfname=b.bin\nsrcn=1\nsrc_0=" + (dir / "s1/big/b.bin") +
               "\ncs1=0\ncs2=4\nOfs_0=4096\n";
    }
    const std::string a = PatternBytes(10, 1);
    const std::string b = PatternBytes(3 * kBlock, 2);
};

// A delete erases what is the deleted job's own and nothing else: never
// another job's records or partial file, always its own partial file, also
// when its records are gone.
TEST_F(SavedFolderJobTest, DeleteErasesOnlyWhatIsTheJobsOwn) {
    const struct {
        const char* name;
        std::string extra;      // sections beside [Job_1] and [FolderFile_1]
        bool fileSection;       // [FolderFile_1] is there
        const char* deleted;
        bool tmpKept;
        bool recordsKept;       // [FolderFile_1] keeps its record
    } cases[] = {
        {"a hand-made Job_01 beside Job_1", Header("Job_01"), true, "Job_01", true, true},
        {"a hand-made Job_01 with records of its own",
         Header("Job_01") + FileSection("FolderFile_01"), true, "Job_01", true, true},
        {"Job_1 as today's build saves it", "", true, "Job_1", false, false},
        {"Job_1 whose records are gone", "", false, "Job_1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteFile(data / "tavrel.ini",
                  Header("Job_1") + (c.fileSection ? FileSection("FolderFile_1") : "") + c.extra);
        ASSERT_EQ(Run(InData({"--delete", c.deleted})), 0) << Err();
        EXPECT_EQ(fs::exists(data / "big/b.bin.tmp"), c.tmpKept);
        JobFile jobs(data / "tavrel.ini");
        EXPECT_FALSE(jobs.SectionExists(c.deleted));
        EXPECT_FALSE(jobs.SectionExists(FolderFileSection(c.deleted)));
        EXPECT_EQ(jobs.ReadInteger("FolderFile_1", "Ofs_0", 0), c.recordsKept ? 4096 : 0);
    }
}

// A file of the folder that is named as the .tmp of the file under way, and
// that the run copied, is no partial file.
TEST_F(SavedFolderJobTest, DeleteLeavesACopiedFileNamedAsThePartialFile) {
    WriteFile(data / "tavrel.ini", Header("Job_1"));
    {
        JobFile jobs(data / "tavrel.ini");
        MarkFolderFileDone(jobs, "Job_1", "b.bin.tmp", 3 * kBlock);
    }
    ASSERT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();
    EXPECT_TRUE(fs::exists(data / "big/b.bin.tmp"));
}

// After a hand-made Job_01 is deleted, Job_1 goes on from its records.
TEST_F(SavedFolderJobTest, AJobGoesOnAfterAHandMadeTwinIsDeleted) {
    WriteFile(data / "tavrel.ini", Header("Job_1") + FileSection("FolderFile_1") + Header("Job_01"));
    ASSERT_EQ(Run(InData({"--delete", "Job_01"})), 0) << Err();
    ASSERT_EQ(Run(InData({"--events", "--resume", "Job_1"})), 0) << Err() << Out();
    EXPECT_EQ(ReadFile(data / "big/a.bin"), a);
    EXPECT_EQ(ReadFile(data / "big/b.bin"), b);
    // Only what was left is read: the recorded block is not.
    EXPECT_NE(Out().find(" read=" + std::to_string(a.size() + b.size() - kBlock) + "\n"),
              std::string::npos)
        << Out();
    EXPECT_TRUE(JobFile(data / "tavrel.ini").ReadSections().empty());
}

// While the run goes, a sub-folder is swapped again and again for a link to
// a folder outside the tree, and links inside are pointed again and again
// at files outside; the outside files have the same names and sizes. No
// file of the target, finished or not, ever holds an outside byte, and what
// is copied is the inside file.
TEST_F(FolderCommandTest, FoldersAndLinksSwappedDuringTheRunNeverBringOutsideBytes) {
    constexpr int kFiles = 150;
    constexpr int kLinks = 40;
    constexpr size_t kBlock = 4096;
    std::map<std::string, std::string> inside;
    const auto size = [](int i) { return kBlock * (1 + i % 3); };
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        inside["sub/" + name] = PatternBytes(size(i), static_cast<uint32_t>(i + 1));
        Put(dir / ("s1/tree/sub/" + name), inside["sub/" + name]);
        Put(dir / ("outside/" + name), PatternBytes(size(i), static_cast<uint32_t>(i + 5000)));
    }
    const auto link = [this](int i) { return dir / ("s1/tree/links/l" + std::to_string(i) + ".bin"); };
    for (int i = 0; i < kLinks; ++i) {
        const std::string name = "r" + std::to_string(i) + ".bin";
        inside["real/" + name] = PatternBytes(size(i), static_cast<uint32_t>(i + 1000));
        inside["links/l" + std::to_string(i) + ".bin"] = inside["real/" + name];
        Put(dir / ("s1/tree/real/" + name), inside["real/" + name]);
        Put(dir / ("outside/" + name), PatternBytes(size(i), static_cast<uint32_t>(i + 6000)));
        fs::create_directories(dir / "s1/tree/links");
        ASSERT_EQ(::symlink(("../real/" + name).c_str(), link(i).c_str()), 0);
    }
    // The link that takes the sub-folder's place, kept outside the tree.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "spare").c_str()), 0);
    // The blocks of every outside file, none of which may reach the target.
    std::set<std::string> outsideBlocks;
    for (const auto& entry : fs::directory_iterator(dir / "outside")) {
        const std::string bytes = ReadFile(entry.path());
        for (size_t at = 0; at < bytes.size(); at += kBlock) outsideBlocks.insert(bytes.substr(at, kBlock));
    }

    const pid_t pid = Spawn(InData({"--events", "-b", "4", "--pause", "0", dir / "s1/tree"}));
    // Swapped only once the folder is listed: a listing that finds a link
    // where the sub-folder was lists none of its files.
    ASSERT_TRUE(WaitForOut("file 1 of"));
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        std::mt19937 random(33);
        bool swapped = false;
        for (int turn = 0; !stop.load(); ++turn) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "s1/tree/sub").c_str(), AT_FDCWD,
                                  (dir / "spare").c_str(), RENAME_EXCHANGE),
                      0);
            swapped = !swapped;
            const int i = static_cast<int>(random() % kLinks);
            const std::string name = "r" + std::to_string(i) + ".bin";
            const std::string to = turn % 2 == 0 ? std::string(dir / ("outside/" + name)) : "../real/" + name;
            const std::string fresh = link(i) + ".new";
            ::unlink(fresh.c_str());
            ASSERT_EQ(::symlink(to.c_str(), fresh.c_str()), 0);
            ASSERT_EQ(::rename(fresh.c_str(), link(i).c_str()), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
        // The tree as it was, so that the run can end.
        if (swapped)
            ::renameat2(AT_FDCWD, (dir / "s1/tree/sub").c_str(), AT_FDCWD, (dir / "spare").c_str(),
                        RENAME_EXCHANGE);
        for (int i = 0; i < kLinks; ++i) {
            const std::string fresh = link(i) + ".new";
            ::unlink(fresh.c_str());
            if (::symlink(("../real/r" + std::to_string(i) + ".bin").c_str(), fresh.c_str()) == 0)
                ::rename(fresh.c_str(), link(i).c_str());
        }
    });
    // The swaps go on while the run does, for a minute at most.
    for (int i = 0; i < 600 && Out().find("\nend folder") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
    swapper.join();
    const int status = Wait(pid);
    EXPECT_TRUE(status == 0 || status == 1) << status << Err();

    int copied = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data / "tree")) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = ReadFile(entry.path());
        for (size_t at = 0; at < bytes.size(); at += kBlock)
            ASSERT_EQ(outsideBlocks.count(bytes.substr(at, kBlock)), 0u)
                << entry.path() << " holds an outside block at " << at;
        const std::string rel = fs::relative(entry.path(), data / "tree").string();
        if (inside.count(rel) == 0) continue;
        EXPECT_TRUE(bytes == inside.at(rel)) << rel;
        ++copied;
    }
    for (const auto& [rel, fate] : FileEnds(Out()))
        if (fate == "copied") {
            EXPECT_TRUE(ReadFile(data / ("tree/" + rel)) == inside.at(rel)) << rel;
        }
    EXPECT_GT(copied, 0) << Out();
}

// Kill -9 at random moments during a folder run, then resume: every file
// whole and byte-identical, no file that was finished begun again, every
// recorded block backed by its bytes, and the last run reads exactly what
// was left.
TEST_F(FolderCommandTest, KilledAtRandomMomentsAndResumed) {
    constexpr int kFiles = 300;
    constexpr uint32_t kBlock = 4096;
    std::mt19937 random(20261218);
    std::map<std::string, std::string> tree;
    for (int i = 0; i < kFiles; ++i) {
        const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        // Mostly small files, a few of many blocks.
        const size_t size = i % 50 == 0 ? 400 * 1024 + i : random() % (3 * kBlock);
        tree[rel] = PatternBytes(size, static_cast<uint32_t>(i + 1));
        Put(dir / ("s1/tree/" + rel), tree[rel]);
        if (i % 11 != 0) Put(dir / ("s2/tree/" + rel), tree[rel]);
    }
    const std::vector<std::string> args =
        InData({"--events", "-b", "4", "--pause", "0", dir / "s1/tree", dir / "s2/tree"});
    std::set<std::string> finished;
    for (int kill = 0; kill < 10; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const pid_t pid = Spawn(args);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 300));
        ::kill(pid, SIGKILL);
        Wait(pid);
        const std::string out = Out();
        for (const std::string& rel : FilesStarted(out))
            EXPECT_EQ(finished.count(rel), 0u) << rel << " was begun again after it was finished";
        for (const auto& [rel, fate] : FileEnds(out))
            if (fate == "copied" || fate == "skipped" || fate == "already-there")
                finished.insert(rel);
        // What is in place is whole; the one file under way has its records backed.
        JobFile jobs(data / "tavrel.ini");
        for (const auto& [rel, bytes] : tree) {
            if (fs::exists(data / ("tree/" + rel))) {
                ASSERT_EQ(ReadFile(data / ("tree/" + rel)), bytes) << rel;
            }
        }
        const std::string current = CurrentFolderFile(jobs, "Job_1");
        if (!current.empty() && fs::exists(data / ("tree/" + current + ".tmp")))
            ExpectRecordsBacked(tree.at(current), kBlock, "tree/" + current,
                                FolderFileSection("Job_1"));
    }

    // The last run copies what is left: the files not finished, less the
    // blocks that the file under way has recorded.
    int64_t left = 0;
    {
        JobFile jobs(data / "tavrel.ini");
        const std::string current = CurrentFolderFile(jobs, "Job_1");
        const bool resumable = !current.empty() && fs::exists(data / ("tree/" + current + ".tmp"));
        for (const auto& [rel, bytes] : tree) {
            if (FolderFileDone(jobs, "Job_1", rel, static_cast<int64_t>(bytes.size()))) continue;
            int64_t size = static_cast<int64_t>(bytes.size());
            if (resumable && rel == current)
                for (size_t offset = 0; offset < bytes.size(); offset += kBlock)
                    size -= jobs.ReadInteger(FolderFileSection("Job_1"),
                                             "ofs_" + std::to_string(offset), 0);
            if (fs::exists(data / ("tree/" + rel)) && !resumable) {
                // Renamed into place just before a kill, before it was marked done.
                EXPECT_EQ(rel, current);
                size = 0;
            }
            left += size;
        }
    }
    ASSERT_EQ(Run(args), 0) << Err() << Out().substr(Out().find("not-copied\t"), 600);
    for (const std::string& rel : FilesStarted(Out()))
        EXPECT_EQ(finished.count(rel), 0u) << rel << " was begun again after it was finished";
    EXPECT_NE(Out().find(" read=" + std::to_string(left) + "\n"), std::string::npos)
        << "left " << left << "\n" << Out();
    for (const auto& [rel, bytes] : tree) ASSERT_EQ(ReadFile(data / ("tree/" + rel)), bytes) << rel;
    EXPECT_TRUE(JobFile(data / "tavrel.ini").ReadSections().empty());
}

}  // namespace
}  // namespace tavrel::test
