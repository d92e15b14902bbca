// Folder runs on trees made by the test: what becomes of every kind of file
// (nested, empty, named with blanks and non-ASCII letters, missing from one
// source, of another size in one source, in the way, listed wrong in a
// SHA256SUMS), a second run that reads nothing finished again, a cancelled
// file that goes on inside itself, and the plan's checks of names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "BoundedTasks.h"
#include "EngineFixture.h"
#include "FolderJob.h"
#include "FolderRun.h"
#include "TargetTree.h"
#include "TreeOpen.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 16;

class FileLog : public FolderFileObserver {
public:
    void FileStarted(size_t number, size_t count, const std::string& relPath) override {
        started.push_back(std::to_string(number) + "/" + std::to_string(count) + " " + relPath);
    }
    void FileEnded(const FolderFileReport& report) override { ended.push_back(report); }
    std::vector<std::string> started;
    std::vector<FolderFileReport> ended;
};

class FolderRunTest : public EngineTest {
protected:
    std::string RowA() const { return dir / "a/vm"; }
    std::string RowB() const { return dir / "b/vm"; }
    std::string Target(const std::string& rel) const { return data / ("vm/" + rel); }

    // Begins a folder run over the rows and drives every file to its end,
    // as the monitor would. `duringFile` runs once each file's run is under
    // way (a cancel, for one).
    FolderBegin RunFolder(
        const std::vector<std::string>& rows,
        const std::function<void(FolderRun&, const std::string&)>& duringFile = {},
        const std::function<void(FolderInput&)>& adjust = {}) {
        folder = std::make_unique<FolderRun>();
        log = FileLog();
        FolderInput input;
        input.Rows = rows;
        input.PauseSetting = 0;
        input.BlockSizeSetting = kBlockKb;
        input.Jobs = jobs.get();
        input.JobSection = "Job_1";
        input.DataDir = data.Path();
        if (adjust) adjust(input);
        const FolderBegin begin = folder->Begin(input);
        if (begin.Outcome != FolderBeginOutcome::Started) return begin;
        const auto makeRow = [](size_t, const std::string& path) {
            SourceRow row;
            row.Path = path;
            return row;
        };
        while (folder->StartNextFile(run, makeRow, observer, log)) {
            if (duringFile) duringFile(*folder, log.started.back());
            EXPECT_TRUE(WaitUntil(run, [this] { return RunCanEnd(run); }));
            RunTick(run);
            folder->EndFile(run, log);
        }
        return begin;
    }

    std::map<std::string, FolderFileReport> Reports() const {
        std::map<std::string, FolderFileReport> byPath;
        for (const FolderFileReport& report : folder->Reports()) byPath[report.RelPath] = report;
        return byPath;
    }

    std::unique_ptr<FolderRun> folder;
    FileLog log;
};

TEST_F(FolderRunTest, EveryKindOfFileEndsAsItShould) {
    const std::string named = "sub/name with blanks \xC3\x84\xC3\xB6\xC3\xBC.dat";
    const std::map<std::string, std::string> both = {
        {"disk.img", PatternBytes(300 * 1024 + 5, 1)},
        {"sub/deep/x.bin", PatternBytes(100 * 1024, 2)},
        {"empty.txt", ""},
        {named, PatternBytes(50 * 1024 + 1, 3)},
        {"wrong.bin", PatternBytes(20 * 1024, 4)},
        {"in-the-way.bin", PatternBytes(10 * 1024, 5)},
    };
    for (const auto& [rel, bytes] : both) {
        Source("a/vm/" + rel, bytes);
        Source("b/vm/" + rel, bytes);
    }
    const std::string onlyA = PatternBytes(40 * 1024, 6);
    Source("a/vm/only-in-a.bin", onlyA);
    Source("b/vm/only-in-b.bin", PatternBytes(1000, 7));
    Source("a/vm/size-differs.bin", PatternBytes(10 * 1024, 8));
    Source("b/vm/size-differs.bin", PatternBytes(11 * 1024, 8));
    fs::create_directories(dir / "a/vm/empty-folder");
    Source("a/vm/SHA256SUMS", Sha256Hex(both.at("disk.img")) + "  disk.img\n" +
                                  Sha256Hex(both.at("sub/deep/x.bin")) + "  ./sub/deep/x.bin\n" +
                                  std::string(64, '0') + "  wrong.bin\n");
    Source("b/vm/SHA256SUMS", ReadFile(dir / "a/vm/SHA256SUMS"));
    Source("outside.bin", "outside");
    ASSERT_EQ(::symlink((dir / "outside.bin").c_str(), (dir / "a/vm/link-out").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "a/vm/fifo").c_str(), 0600), 0);
    fs::create_directories(data / "vm");
    WriteFile(Target("in-the-way.bin"), "not the run's");

    const FolderBegin begin = RunFolder({RowA(), RowB()});
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    std::string notes;
    for (const std::string& note : begin.Notes) notes += note + "\n";
    EXPECT_NE(notes.find("link-out"), std::string::npos) << notes;
    EXPECT_NE(notes.find("fifo"), std::string::npos) << notes;

    struct Case {
        std::string Rel;
        FolderFileFate Fate;
        bool Verified;
        std::string Why;  // a part of the reason
    };
    const std::vector<Case> cases = {
        {"disk.img", FolderFileFate::Copied, true, ""},
        {"sub/deep/x.bin", FolderFileFate::Copied, true, ""},
        {"empty.txt", FolderFileFate::Copied, false, ""},
        {named, FolderFileFate::Copied, false, ""},
        {"only-in-a.bin", FolderFileFate::Copied, false, ""},
        {"SHA256SUMS", FolderFileFate::Copied, false, ""},
        {"wrong.bin", FolderFileFate::NotCopied, false, "checksum"},
        {"in-the-way.bin", FolderFileFate::NotCopied, false, "in the way"},
        {"size-differs.bin", FolderFileFate::NotCopied, false, "different sizes"},
    };
    const auto reports = Reports();
    EXPECT_EQ(reports.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Rel);
        ASSERT_EQ(reports.count(c.Rel), 1u);
        const FolderFileReport& report = reports.at(c.Rel);
        EXPECT_EQ(report.Fate, c.Fate) << report.Why;
        EXPECT_EQ(report.Verified, c.Verified);
        EXPECT_NE(report.Why.find(c.Why), std::string::npos) << report.Why;
        if (c.Fate == FolderFileFate::Copied) {
            EXPECT_EQ(ReadFile(Target(c.Rel)), ReadFile(RowA() + "/" + c.Rel));
        } else if (c.Rel != "in-the-way.bin") {
            EXPECT_FALSE(fs::exists(Target(c.Rel)));
        }
    }
    EXPECT_EQ(ReadFile(Target("in-the-way.bin")), "not the run's");
    EXPECT_FALSE(fs::exists(Target("wrong.bin.tmp")));
    EXPECT_TRUE(fs::is_directory(Target("empty-folder")));
    EXPECT_FALSE(fs::exists(Target("only-in-b.bin")));
    EXPECT_FALSE(fs::exists(Target("link-out")));
    // Three files were not copied: the folder stays one saved job, with no
    // file's records left behind.
    EXPECT_TRUE(IsFolderJob(*jobs, "Job_1"));
    EXPECT_FALSE(jobs->SectionExists("Job_2"));
    EXPECT_FALSE(jobs->SectionExists(FolderFileSection("Job_1")));
    EXPECT_EQ(ReadFolderCounts(*jobs, "Job_1").Done, 6);
    EXPECT_EQ(ReadFolderCounts(*jobs, "Job_1").Files, 9);

    // The next run reads nothing that is done, and copies what is mended.
    std::map<std::string, int> readsBefore;
    for (const auto& [rel, bytes] : both)
        readsBefore[rel] = files.ReadsOf(RowA() + "/" + rel) + files.ReadsOf(RowB() + "/" + rel);
    fs::remove(Target("in-the-way.bin"));
    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    const auto again = Reports();
    EXPECT_EQ(again.at("disk.img").Fate, FolderFileFate::Skipped);
    EXPECT_EQ(again.at(named).Fate, FolderFileFate::Skipped);
    EXPECT_EQ(again.at("in-the-way.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(again.at("wrong.bin").Fate, FolderFileFate::NotCopied);
    for (const char* rel : {"disk.img", "sub/deep/x.bin"})
        EXPECT_EQ(files.ReadsOf(RowA() + "/" + rel) + files.ReadsOf(RowB() + "/" + rel),
                  readsBefore[rel])
            << rel;
    EXPECT_EQ(log.started.size(), 2u);  // in-the-way.bin and wrong.bin
}

TEST_F(FolderRunTest, EveryFileCompleteErasesTheSavedJob) {
    Source("a/vm/one.bin", PatternBytes(33 * 1024, 1));
    Source("a/vm/two/three.bin", PatternBytes(17 * 1024, 2));
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->AllComplete());
    EXPECT_EQ(log.started, (std::vector<std::string>{"1/2 one.bin", "2/2 two/three.bin"}));
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_FALSE(jobs->SectionExists(FolderFileSection("Job_1")));
    EXPECT_EQ(ReadFile(Target("two/three.bin")), PatternBytes(17 * 1024, 2));
}

// A second Go on a folder that is complete, with a file in the way: no
// saved job is left behind for it ("vm (0/2 files)"). A job that holds
// something to go on with stays.
TEST_F(FolderRunTest, ASecondGoOnACompleteFolderLeavesNoSavedJob) {
    Source("a/vm/one.bin", PatternBytes(33 * 1024, 1));
    Source("a/vm/two/three.bin", PatternBytes(17 * 1024, 2));
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    ASSERT_TRUE(folder->AllComplete());
    WriteFile(Target("one.bin"), "not the run's");
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_FALSE(folder->AllComplete());
    EXPECT_EQ(Reports().at("one.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_EQ(Reports().at("two/three.bin").Fate, FolderFileFate::AlreadyThere);
    EXPECT_TRUE(jobs->ReadSections().empty());

    // One new file on the share: it is copied, the one in the way stays so,
    // and the job keeps the files done (that one, and the one already there).
    Source("a/vm/new.bin", PatternBytes(5 * 1024, 3));
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_EQ(Reports().at("new.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(ReadFolderCounts(*jobs, "Job_1").Done, 2);
}

// A folder copied whole and run again: every file is already there and
// nothing is read from the shares; a file new on the shares is the only one
// copied; a file in the way with another size is still never replaced.
TEST_F(FolderRunTest, ARunOfACompleteFolderReadsOnlyWhatIsNew) {
    const std::map<std::string, std::string> tree = {
        {"one.bin", PatternBytes(33 * 1024, 1)},
        {"sub/two.bin", PatternBytes(17 * 1024, 2)},
        {"sub/deeper/three.bin", PatternBytes(5000, 3)},
        {"empty.txt", ""},
    };
    for (const auto& [rel, bytes] : tree) {
        Source("a/vm/" + rel, bytes);
        Source("b/vm/" + rel, bytes);
    }
    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    ASSERT_TRUE(folder->AllComplete());
    ASSERT_FALSE(jobs->SectionExists("Job_1"));
    const auto readsOf = [&] {
        int reads = 0;
        for (const auto& [rel, bytes] : tree)
            reads += files.ReadsOf(RowA() + "/" + rel) + files.ReadsOf(RowB() + "/" + rel);
        return reads;
    };
    const int reads = readsOf();

    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->AllComplete());
    EXPECT_TRUE(log.started.empty());
    for (const auto& [rel, report] : Reports())
        EXPECT_EQ(report.Fate, FolderFileFate::AlreadyThere) << rel;
    EXPECT_EQ(readsOf(), reads);
    EXPECT_EQ(folder->SessionBytes(run), 0);
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    for (const auto& [rel, bytes] : tree) EXPECT_EQ(ReadFile(Target(rel)), bytes) << rel;

    // One new file on the shares, and one in the way with another size.
    const std::string fresh = PatternBytes(9000, 4);
    Source("a/vm/sub/new.bin", fresh);
    Source("b/vm/sub/new.bin", fresh);
    Source("a/vm/other.bin", PatternBytes(4000, 5));
    WriteFile(Target("other.bin"), "someone else's");
    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_EQ(log.started, (std::vector<std::string>{"5/6 sub/new.bin"}));
    EXPECT_EQ(readsOf(), reads);
    EXPECT_EQ(folder->SessionBytes(run), 9000);
    EXPECT_EQ(ReadFile(Target("sub/new.bin")), fresh);
    EXPECT_EQ(Reports().at("one.bin").Fate, FolderFileFate::AlreadyThere);
    EXPECT_EQ(Reports().at("sub/new.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(Reports().at("other.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_NE(Reports().at("other.bin").Why.find("in the way"), std::string::npos);
    EXPECT_EQ(ReadFile(Target("other.bin")), "someone else's");
    EXPECT_FALSE(folder->AllComplete());
}

// Sets a path's modification time to the nanosecond, not following a link.
void SetTime(const std::string& path, int64_t ns) {
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Stamp {
    int64_t ModifiedNs;
    mode_t Mode;
};

Stamp StampOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            st.st_mode & 07777};
}

// Every file and folder of the copy has its source's modification time (to
// the nanosecond) and permission bits, empty ones and read-only ones too;
// setuid, setgid and sticky are never given. A folder made read-only by the
// copy still takes a file that is new on the shares at the next run.
TEST_F(FolderRunTest, FilesAndFoldersKeepTheirSourcesTimesAndModes) {
    struct Entry {
        std::string Rel;
        std::string Bytes;  // a folder when empty and Folder is set
        bool Folder;
        mode_t Mode;        // as set on the source
        mode_t Kept;        // as the copy must have it
        int64_t ModifiedNs;
    };
    const std::vector<Entry> tree = {
        {"plain.bin", PatternBytes(40 * 1024 + 7, 1), false, 0640, 0640, 1600000000123456789},
        {"setuid.bin", PatternBytes(3000, 2), false, 04755, 0755, 1500000000000000001},
        {"empty.txt", "", false, 0600, 0600, 1400000000999999999},
        {"sub/deep/x.bin", PatternBytes(20 * 1024, 3), false, 0444, 0444, 1300000000500000000},
        {"ro/in.bin", PatternBytes(100, 4), false, 0664, 0664, 1200000000000000007},
        {"sub/deep", "", true, 0750, 0750, 1100000000111111111},
        {"sub", "", true, 0755, 0755, 1000000000222222222},
        {"empty-folder", "", true, 0700, 0700, 900000000333333333},
        {"sticky", "", true, 01777, 0777, 800000000444444444},
        {"ro", "", true, 0555, 0555, 700000000555555555},
        {"", "", true, 0751, 0751, 600000000666666666},
    };
    // Files first, then folders deepest first: each entry made moves its
    // folder's time.
    for (const Entry& e : tree) {
        const std::string path = RowA() + (e.Rel.empty() ? "" : "/" + e.Rel);
        if (e.Folder) {
            fs::create_directories(path);
        } else {
            Source("a/vm/" + e.Rel, e.Bytes);
        }
    }
    for (const Entry& e : tree) {
        const std::string path = RowA() + (e.Rel.empty() ? "" : "/" + e.Rel);
        ASSERT_EQ(::chmod(path.c_str(), e.Mode), 0) << e.Rel;
        SetTime(path, e.ModifiedNs);
    }
    const auto checkCopy = [&] {
        for (const Entry& e : tree) {
            SCOPED_TRACE(e.Rel);
            const Stamp copy = StampOf(e.Rel.empty() ? data / "vm" : Target(e.Rel));
            EXPECT_EQ(copy.ModifiedNs, e.ModifiedNs);
            EXPECT_EQ(copy.Mode, e.Kept);
            EXPECT_EQ(StampOf(RowA() + (e.Rel.empty() ? "" : "/" + e.Rel)).ModifiedNs,
                      e.ModifiedNs);
        }
    };
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->AllComplete());
    EXPECT_TRUE(folder->EndNotes().empty());
    checkCopy();

    // A new file in the read-only folder of the source.
    ASSERT_EQ(::chmod((RowA() + "/ro").c_str(), 0755), 0);
    Source("a/vm/ro/new.bin", PatternBytes(5000, 5));
    ASSERT_EQ(::chmod((RowA() + "/ro").c_str(), 0555), 0);
    SetTime(RowA() + "/ro", 700000000555555555);
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->AllComplete());
    EXPECT_EQ(log.started, (std::vector<std::string>{"4/6 ro/new.bin"}));
    EXPECT_EQ(ReadFile(Target("ro/new.bin")), PatternBytes(5000, 5));
    checkCopy();
    // The test's folders can be removed again.
    ASSERT_EQ(::chmod((RowA() + "/ro").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Target("ro").c_str(), 0755), 0);
}

// A file in place with its sources' size but another time is in the way,
// unless a sum file gives its checksum and it matches; nothing is read from
// the shares either way, and nothing in place is replaced.
TEST_F(FolderRunTest, AFileInPlaceWithAnotherTimeIsAlreadyThereOnlyByItsChecksum) {
    const std::map<std::string, std::string> tree = {
        {"plain.bin", PatternBytes(3000, 1)},
        {"summed.bin", PatternBytes(4000, 2)},
        {"summed-other.bin", PatternBytes(5000, 3)},
    };
    std::string sums;
    for (const auto& [rel, bytes] : tree) {
        Source("a/vm/" + rel, bytes);
        if (rel != "plain.bin") sums += Sha256Hex(bytes) + "  " + rel + "\n";
    }
    Source("a/vm/SHA256SUMS", sums);
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    ASSERT_TRUE(folder->AllComplete());
    for (const auto& [rel, bytes] : tree) SetTime(Target(rel), 1000000000000000000);
    WriteFile(Target("summed-other.bin"), PatternBytes(5000, 4));
    int reads = 0;
    for (const auto& [rel, bytes] : tree) reads += files.ReadsOf(RowA() + "/" + rel);

    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    const struct {
        std::string Rel;
        FolderFileFate Fate;
        bool Verified;
    } cases[] = {
        {"plain.bin", FolderFileFate::NotCopied, false},
        {"summed.bin", FolderFileFate::AlreadyThere, true},
        {"summed-other.bin", FolderFileFate::NotCopied, false},
        {"SHA256SUMS", FolderFileFate::AlreadyThere, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rel);
        const FolderFileReport report = Reports().at(c.Rel);
        EXPECT_EQ(report.Fate, c.Fate) << report.Why;
        EXPECT_EQ(report.Verified, c.Verified);
        if (c.Fate == FolderFileFate::NotCopied) {
            EXPECT_NE(report.Why.find("in the way"), std::string::npos) << report.Why;
        }
    }
    EXPECT_TRUE(log.started.empty());
    int readsAgain = 0;
    for (const auto& [rel, bytes] : tree) readsAgain += files.ReadsOf(RowA() + "/" + rel);
    EXPECT_EQ(readsAgain, reads);
    EXPECT_EQ(ReadFile(Target("summed-other.bin")), PatternBytes(5000, 4));
}

TEST_F(FolderRunTest, ACancelledFileGoesOnInsideItselfAndNothingFinishedIsReadAgain) {
    const std::string first = PatternBytes(64 * 1024, 1);
    const std::string big = PatternBytes(kBlockKb * 1024 * 40 + 3, 2);
    Source("a/vm/1-first.bin", first);
    Source("a/vm/2-big.bin", big);
    Source("a/vm/3-last.bin", PatternBytes(5000, 3));
    // A file before the one under way that cannot be copied now, but can at
    // the next run: starting it then must not cost the other its records.
    const std::string odd = PatternBytes(3000, 4);
    Source("a/vm/0-odd.bin", odd);
    Source("b/vm/0-odd.bin", odd + "x");
    files.SetRule(RowA() + "/2-big.bin", {.SlowReadMs = 20});
    const uint32_t blockBytes = kBlockKb * 1024;
    RunFolder({RowA(), RowB()}, [&](FolderRun& run_, const std::string& started) {
        if (started.find("2-big.bin") == std::string::npos) return;
        // Cancel once a few blocks are recorded.
        EXPECT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() >= 5 * blockBytes; }));
        run_.Stop();
        CancelRun(run);
    });
    auto reports = Reports();
    EXPECT_EQ(reports.at("0-odd.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_EQ(reports.at("1-first.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(reports.at("2-big.bin").Fate, FolderFileFate::Pending);
    EXPECT_EQ(reports.at("3-last.bin").Fate, FolderFileFate::Pending);
    EXPECT_EQ(CurrentFolderFile(*jobs, "Job_1"), "2-big.bin");
    const auto recorded =
        Records(static_cast<int64_t>(big.size()), blockBytes, FolderFileSection("Job_1"));
    ASSERT_GE(recorded.size(), 5u);
    EXPECT_TRUE(fs::exists(Target("2-big.bin.tmp")));

    const int firstReads = files.ReadsOf(RowA() + "/1-first.bin");
    WriteFile(RowB() + "/0-odd.bin", odd);
    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    reports = Reports();
    EXPECT_EQ(reports.at("0-odd.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(reports.at("1-first.bin").Fate, FolderFileFate::Skipped);
    EXPECT_EQ(reports.at("2-big.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(reports.at("3-last.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(files.ReadsOf(RowA() + "/1-first.bin"), firstReads);
    // Only the blocks not recorded are copied again.
    int64_t recordedBytes = 0;
    for (const auto& [offset, length] : recorded) recordedBytes += length;
    EXPECT_EQ(folder->SessionBytes(run),
              static_cast<int64_t>(big.size()) - recordedBytes + 5000 + 3000);
    EXPECT_EQ(ReadFile(Target("2-big.bin")), big);
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
}

// A run cut off (a kill, a power cut) after it renamed a file into place
// and before the erase of that file's records reached the disk: the next
// run takes the file as done, without reading or starting it again.
TEST_F(FolderRunTest, AFileRenamedBeforeTheCutIsSkipped) {
    const std::string cut = PatternBytes(kBlockKb * 1024 * 3 + 5, 1);
    const std::string next = PatternBytes(4000, 2);
    Source("a/vm/1-cut.bin", cut);
    Source("a/vm/2-next.bin", next);
    std::string beforeTheErase;
    RunFolder({RowA()}, [&](FolderRun& run_, const std::string& started) {
        if (started.find("1-cut.bin") == std::string::npos) return;
        // Every block recorded, the rename and the erase still to come.
        EXPECT_TRUE(WaitUntil(run, [this] { return RunCanEnd(run); }));
        beforeTheErase = ReadFile(IniPath());
        run_.Stop();
    });
    ASSERT_EQ(ReadFile(Target("1-cut.bin")), cut);
    // What the disk held after the cut: the file renamed, its records kept.
    WriteFile(IniPath(), beforeTheErase);
    jobs = std::make_unique<JobFile>(IniPath());
    ASSERT_TRUE(jobs->SectionExists(FolderFileSection("Job_1")));
    const int reads = files.ReadsOf(RowA() + "/1-cut.bin");

    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_EQ(Reports().at("1-cut.bin").Fate, FolderFileFate::Skipped);
    EXPECT_EQ(Reports().at("2-next.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(log.started, (std::vector<std::string>{"2/2 2-next.bin"}));
    EXPECT_EQ(files.ReadsOf(RowA() + "/1-cut.bin"), reads);
    EXPECT_EQ(ReadFile(Target("1-cut.bin")), cut);
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
    EXPECT_FALSE(jobs->SectionExists(FolderFileSection("Job_1")));
}

// A full data folder would fail every later file too: the folder stops,
// and the next run goes on with the file that was under way.
TEST_F(FolderRunTest, AFullDataFolderStopsTheFolderAndTheNextRunGoesOn) {
    Source("a/vm/1.bin", PatternBytes(40 * 1024, 1));
    Source("a/vm/2.bin", PatternBytes(40 * 1024, 2));
    files.FailTargetWrites(1000000, ENOSPC);
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->Stopped());
    EXPECT_FALSE(folder->StopError().empty());
    EXPECT_EQ(Reports().at("1.bin").Fate, FolderFileFate::Pending);
    EXPECT_EQ(Reports().at("2.bin").Fate, FolderFileFate::Pending);
    EXPECT_EQ(log.started.size(), 1u);
    EXPECT_EQ(CurrentFolderFile(*jobs, "Job_1"), "1.bin");

    files.FailTargetWrites(0, 0);
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    EXPECT_TRUE(folder->AllComplete());
    EXPECT_EQ(ReadFile(Target("1.bin")), PatternBytes(40 * 1024, 1));
    EXPECT_EQ(ReadFile(Target("2.bin")), PatternBytes(40 * 1024, 2));
}

TEST_F(FolderRunTest, ALinkPlantedInTheTargetTreeIsNeverFollowed) {
    Source("a/vm/sub/file.bin", PatternBytes(3000, 1));
    Source("a/vm/top.bin", PatternBytes(3000, 2));
    fs::create_directories(data / "vm");
    fs::create_directories(dir / "elsewhere");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), Target("sub").c_str()), 0);
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    const auto reports = Reports();
    EXPECT_EQ(reports.at("sub/file.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_EQ(reports.at("top.bin").Fate, FolderFileFate::Copied);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(FolderRunTest, GoForOneFileRefusesAFolderJobsSection) {
    FolderHeader header;
    header.Name = "vm";
    header.Rows = {RowA()};
    WriteFolderHeader(*jobs, "Job_1", header);
    const std::string before = ReadFile(IniPath());
    const StartResult start = Start({Source("x/vm", "one file")}, kBlockKb);
    EXPECT_EQ(start.Outcome, StartOutcome::Refused);
    EXPECT_NE(start.Reason.find("is for the folder \"vm\""), std::string::npos) << start.Reason;
    EXPECT_EQ(ReadFile(IniPath()), before);
}

// Calls on a share that stopped answering, held until Open (or until the
// hang guard lets them go, which the tests count as a failure).
struct HungShare {
    std::mutex Lock;
    std::condition_variable Opened;
    bool Open = false;
    bool OpenedByGuard = false;

    void Wait() {
        std::unique_lock lock(Lock);
        if (!Opened.wait_for(lock, std::chrono::seconds(60), [&] { return Open; }))
            OpenedByGuard = true;
    }
    void Release() {
        {
            std::lock_guard lock(Lock);
            Open = true;
        }
        Opened.notify_all();
    }
    bool HeldToTheEnd() {
        std::lock_guard lock(Lock);
        return !OpenedByGuard;
    }
};

// Listing a folder on a share that stopped answering hangs like an open:
// once the other row has listed, the run goes on without waiting for it
// (however long a listing may take) and says which row did not answer.
TEST_F(FolderRunTest, ARowWhoseListingHangsIsLeftOut) {
    Source("a/vm/x.bin", PatternBytes(5000, 1));
    Source("b/vm/x.bin", PatternBytes(5000, 1));
    const auto share = std::make_shared<HungShare>();
    const std::string hung = RowA();
    const FolderBegin begin = RunFolder({RowA(), RowB()}, {}, [&](FolderInput& input) {
        input.ListWait = std::chrono::minutes(10);
        input.ListStall = std::chrono::milliseconds(300);
        input.Lister = [share, hung](const std::string& root, ListProgress* progress) {
            if (root == hung) share->Wait();
            return ListFolderTree(root, progress);
        };
    });
    EXPECT_TRUE(share->HeldToTheEnd()) << "Go waited for the listing that hung";
    share->Release();
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    std::string notes;
    for (const std::string& note : begin.Notes) notes += note + "\n";
    EXPECT_NE(notes.find("Source 1 is not read"), std::string::npos) << notes;
    EXPECT_NE(notes.find("did not answer"), std::string::npos) << notes;
    EXPECT_EQ(Reports().at("x.bin").Fate, FolderFileFate::Copied);
    EXPECT_EQ(files.ReadsOf(RowA() + "/x.bin"), 0);
    EXPECT_EQ(ReadFile(Target("x.bin")), PatternBytes(5000, 1));
    EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
}

// A listing that keeps taking steps is slow, not hung: it is waited for,
// however long after the first row it ends.
TEST_F(FolderRunTest, ASlowListingThatMovesIsWaitedFor) {
    Source("a/vm/x.bin", PatternBytes(5000, 2));
    Source("b/vm/x.bin", PatternBytes(5000, 2));
    const std::string slow = RowB();
    const FolderBegin begin = RunFolder({RowA(), RowB()}, {}, [&](FolderInput& input) {
        input.ListStall = std::chrono::seconds(1);
        input.Lister = [slow](const std::string& root, ListProgress* progress) {
            if (root == slow)
                for (int step = 0; step < 20; ++step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    progress->fetch_add(1);
                }
            return ListFolderTree(root, progress);
        };
    });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    for (const std::string& note : begin.Notes)
        EXPECT_EQ(note.find("did not answer"), std::string::npos) << note;
    EXPECT_EQ(Reports().at("x.bin").Fate, FolderFileFate::Copied);
}

// Whether the rows are folders: once one has answered, a row whose look
// hangs gets only a moment more, and counts as neither.
TEST(FolderTreeTest, AKindLookThatHangsHoldsGoOnlyAMoment) {
    const auto share = std::make_shared<HungShare>();
    const std::vector<int> kinds =
        FolderKindsWithin({"/hung", "/", "/proc/self/exe"}, std::chrono::minutes(10),
                          kOthersAfterFirst, [share](const std::string& path) {
                              if (path == "/hung") share->Wait();
                              return FolderKindOf(path);
                          });
    EXPECT_TRUE(share->HeldToTheEnd()) << "the look waited for the row that hung";
    share->Release();
    EXPECT_EQ(kinds, (std::vector<int>{-1, 1, 0}));
    EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
}

// A row whose share hangs in a call of one file (its reads never come back)
// is not asked again while that call is out: the next files come from the
// other row, none of them waiting for it. Once the call is back, the row is
// read again.
TEST_F(FolderRunTest, ARowLeftHangingIsNotAskedAgainUntilItAnswers) {
    constexpr int kFiles = 6;
    const auto rel = [](int i) { return "x" + std::to_string(i) + ".bin"; };
    for (int i = 1; i <= kFiles; ++i) {
        const std::string bytes = PatternBytes(size_t{kBlockKb} * 1024 * 8, i);
        Source("a/vm/" + rel(i), bytes);
        Source("b/vm/" + rel(i), bytes);
        // Row a slow, so that b always claims blocks first; b hangs in the
        // first four files.
        files.SetRule(RowA() + "/" + rel(i), {.SlowReadMs = 30});
        if (i <= 4) files.SetRule(RowB() + "/" + rel(i), {.BlockReads = true});
    }
    run.Patience.DeadlineFloor = std::chrono::milliseconds(200);
    bool answeredAgain = false;
    const FolderBegin begin =
        RunFolder({RowA(), RowB()}, [&](FolderRun& run_, const std::string& started) {
            if (started != "4/6 x4.bin") return;
            files.ReleaseReads();
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!run_.RowAnswering(1) && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answeredAgain = run_.RowAnswering(1);
        });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    for (int i = 1; i <= kFiles; ++i) {
        EXPECT_EQ(Reports().at(rel(i)).Fate, FolderFileFate::Copied) << rel(i);
        EXPECT_EQ(ReadFile(Target(rel(i))), PatternBytes(size_t{kBlockKb} * 1024 * 8, i));
    }
    EXPECT_EQ(files.ReadsOf(RowB() + "/" + rel(1)), 1) << "b hung in the first file";
    for (int i = 2; i <= 4; ++i)
        EXPECT_EQ(files.ReadsOf(RowB() + "/" + rel(i)), 0) << rel(i) << " asked the hung row";
    EXPECT_TRUE(answeredAgain) << "the hung call came back, but the row stayed out";
    EXPECT_GT(files.ReadsOf(RowB() + "/" + rel(6)), 0) << "the row was not read again";
}

// Inside a folder every file lands in the folder's own tree, so names that
// a single file's run refuses are copied; only a file whose partial .tmp
// would stand on another file's place is refused, and says so.
TEST_F(FolderRunTest, NamesASingleFileRunRefusesAreCopiedInsideAFolder) {
    const std::string long252 = std::string(248, 'n') + ".bin";
    const std::string long255 = std::string(251, 'a') + ".bin";
    // The same first 240 bytes: their shortened .tmp names must differ.
    const std::string long255b = std::string(251, 'a') + ".dat";
    const std::string longUtf8 = "sub/" + std::string(1, 'u') + [] {
        std::string umlauts;
        for (int i = 0; i < 127; ++i) umlauts += "\xC3\xA4";
        return umlauts;
    }();  // 255 bytes of two-byte letters
    const std::vector<std::string> copied = {
        "x.tmp",      "sub/x.bin.tmp", "sub/tavrel.ini", "tavrel.lock", long252,
        long255,      long255b,        longUtf8,         " lead.bin",   "trail.bin ",
        "sub/ both ", "c.bin.tmp",
    };
    for (size_t i = 0; i < copied.size(); ++i) {
        Source("a/vm/" + copied[i], PatternBytes(kBlockKb * 1024 * 2 + i, static_cast<uint32_t>(i)));
        Source("b/vm/" + copied[i], PatternBytes(kBlockKb * 1024 * 2 + i, static_cast<uint32_t>(i)));
    }
    // Its .tmp would be the file "c.bin.tmp".
    Source("a/vm/c.bin", PatternBytes(5000, 99));

    ASSERT_EQ(RunFolder({RowA(), RowB()}).Outcome, FolderBeginOutcome::Started);
    const auto reports = Reports();
    EXPECT_EQ(reports.size(), copied.size() + 1);
    for (const std::string& rel : copied) {
        SCOPED_TRACE(rel);
        ASSERT_EQ(reports.count(rel), 1u);
        EXPECT_EQ(reports.at(rel).Fate, FolderFileFate::Copied) << reports.at(rel).Why;
        EXPECT_TRUE(ReadFile(Target(rel)) == ReadFile(RowA() + "/" + rel));
    }
    ASSERT_EQ(reports.count("c.bin"), 1u);
    EXPECT_EQ(reports.at("c.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_NE(reports.at("c.bin").Why.find("\"c.bin.tmp\""), std::string::npos)
        << reports.at("c.bin").Why;
    EXPECT_NE(reports.at("c.bin").Why.find("Rename one of the two"), std::string::npos)
        << reports.at("c.bin").Why;
    EXPECT_FALSE(fs::exists(Target("c.bin")));
    // Nothing is left beside the copies.
    size_t inTree = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data / "vm"))
        if (entry.is_regular_file()) ++inTree;
    EXPECT_EQ(inTree, copied.size());
}

// A file whose .tmp takes a shortened name, or whose name has a blank at an
// end (which the job file does not keep around a value), goes on inside
// itself after a cancel.
TEST_F(FolderRunTest, ALongOrBlankEndedNameGoesOnInsideItselfAfterACancel) {
    const uint32_t blockBytes = kBlockKb * 1024;
    for (const std::string& name : {std::string(250, 'l') + ".img", std::string("sub/trail.img ")}) {
        SCOPED_TRACE(name.size());
        const std::string big = PatternBytes(blockBytes * 60 + 7, 5);
        Source("a/vm/" + name, big);
        files.SetRule(RowA() + "/" + name, {.SlowReadMs = 20});
        RunFolder({RowA()}, [&](FolderRun& run_, const std::string&) {
            EXPECT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() >= 4 * blockBytes; }));
            run_.Stop();
            CancelRun(run);
        });
        ASSERT_EQ(Reports().at(name).Fate, FolderFileFate::Pending);
        EXPECT_EQ(CurrentFolderFile(*jobs, "Job_1"), name);
        const auto recorded =
            Records(static_cast<int64_t>(big.size()), blockBytes, FolderFileSection("Job_1"));
        ASSERT_GE(recorded.size(), 4u);
        int64_t recordedBytes = 0;
        for (const auto& [offset, length] : recorded) recordedBytes += length;

        files.SetRule(RowA() + "/" + name, {});
        ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
        EXPECT_EQ(Reports().at(name).Fate, FolderFileFate::Copied) << Reports().at(name).Why;
        EXPECT_EQ(folder->SessionBytes(run), static_cast<int64_t>(big.size()) - recordedBytes);
        EXPECT_TRUE(ReadFile(Target(name)) == big);
        EXPECT_FALSE(jobs->SectionExists("Job_1"));
        fs::remove_all(data / "vm");
        fs::remove_all(dir / "a/vm");
    }
}

// "sha256sum * > SHA256SUMS" lists the sum file too, with the checksum of
// what it held while it was being written: that line is never a checksum.
TEST_F(FolderRunTest, ASumFileThatListsItselfIsCopied) {
    const std::string disk = PatternBytes(100 * 1024, 1);
    const std::string deep = PatternBytes(30 * 1024, 2);
    Source("a/vm/disk.img", disk);
    Source("a/vm/sub/deep.bin", deep);
    Source("a/vm/SHA256SUMS", Sha256Hex(disk) + "  ./disk.img\n" + Sha256Hex(deep) +
                                  "  ./sub/deep.bin\n" + Sha256Hex("partial") +
                                  "  ./SHA256SUMS\n");
    Source("a/vm/sub/SHA256SUMS", Sha256Hex(deep) + "  deep.bin\n" + Sha256Hex("") +
                                      "  SHA256SUMS\n");
    ASSERT_EQ(RunFolder({RowA()}).Outcome, FolderBeginOutcome::Started);
    const auto reports = Reports();
    for (const char* rel : {"disk.img", "sub/deep.bin", "SHA256SUMS", "sub/SHA256SUMS"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(reports.at(rel).Fate, FolderFileFate::Copied) << reports.at(rel).Why;
        EXPECT_EQ(ReadFile(Target(rel)), ReadFile(RowA() + "/" + rel));
    }
    EXPECT_TRUE(reports.at("disk.img").Verified);
    EXPECT_TRUE(reports.at("sub/deep.bin").Verified);
    EXPECT_FALSE(reports.at("sub/SHA256SUMS").Verified);
    EXPECT_TRUE(folder->AllComplete());
}

// A data folder inside the source folder would copy the copy into itself
// at every run: the listing leaves it out, and says so.
TEST_F(FolderRunTest, ADataFolderInsideTheSourceFolderIsLeftOut) {
    const std::string keep = PatternBytes(20 * 1024, 1);
    Source("a/vm/keep.bin", keep);
    Source("a/vm/store/older.bin", PatternBytes(1000, 2));
    const std::string store = RowA() + "/store";
    const FolderBegin begin = RunFolder({RowA()}, {}, [&store](FolderInput& input) {
        input.DataDir = store;
    });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    std::string notes;
    for (const std::string& note : begin.Notes) notes += note + "\n";
    EXPECT_NE(notes.find("\"store\": it is the data folder"), std::string::npos) << notes;
    const auto reports = Reports();
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.count("store/older.bin"), 0u);
    EXPECT_EQ(ReadFile(store + "/vm/keep.bin"), keep);
    EXPECT_FALSE(fs::exists(store + "/vm/store"));
}

// What a tree may become between its listing and the opens of its files.
// Each change is made by the lister right after the listing, so that it
// lands before any file is opened.
class ChangedTreeTest : public FolderRunTest {
protected:
    // Runs the folder of one row, `change` made once it is listed.
    FolderBegin RunChanged(const std::function<void()>& change) {
        return RunFolder({RowA()}, {}, [change](FolderInput& input) {
            input.Lister = [change](const std::string& root, ListProgress* progress) {
                FolderListing listing = ListFolderTree(root, progress);
                change();
                return listing;
            };
        });
    }
    // No target file, finished or not, holds any of `outside`'s bytes.
    void ExpectNoOutsideBytes(const std::string& outside) {
        for (const auto& entry : fs::recursive_directory_iterator(data / "vm")) {
            if (!entry.is_regular_file()) continue;
            const std::string bytes = ReadFile(entry.path());
            EXPECT_EQ(bytes.find(outside.substr(0, 64)), std::string::npos) << entry.path();
        }
    }
    // Swaps the folder `rel` of row a for a link to `to`.
    void SwapForLink(const std::string& rel, const std::string& to) {
        fs::rename(RowA() + "/" + rel, RowA() + "/" + rel + ".moved");
        ASSERT_EQ(::symlink(to.c_str(), (RowA() + "/" + rel).c_str()), 0);
    }
    void RepointLink(const std::string& rel, const std::string& to) {
        fs::remove(RowA() + "/" + rel);
        ASSERT_EQ(::symlink(to.c_str(), (RowA() + "/" + rel).c_str()), 0);
    }
};

// A sub-folder swapped for a link to a folder outside the tree, holding a
// file of the same name and size: nothing is read through it.
TEST_F(ChangedTreeTest, ASubFolderSwappedForALinkOutsideIsNeverReadThrough) {
    const std::string inside = PatternBytes(40 * 1024, 1);
    const std::string outside = PatternBytes(40 * 1024, 99);
    Source("a/vm/sub/data.bin", inside);
    Source("a/vm/sub/deeper/more.bin", PatternBytes(20 * 1024, 2));
    Source("a/vm/top.bin", PatternBytes(30 * 1024, 3));
    Source("outside/data.bin", outside);
    Source("outside/deeper/more.bin", PatternBytes(20 * 1024, 98));
    const FolderBegin begin = RunChanged([&] { SwapForLink("sub", dir / "outside"); });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    const auto reports = Reports();
    EXPECT_EQ(reports.at("sub/data.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_EQ(reports.at("sub/deeper/more.bin").Fate, FolderFileFate::NotCopied);
    EXPECT_EQ(reports.at("top.bin").Fate, FolderFileFate::Copied);
    EXPECT_FALSE(folder->AllComplete());
    ExpectNoOutsideBytes(outside);
    ExpectNoOutsideBytes(PatternBytes(20 * 1024, 98));
    EXPECT_EQ(files.ReadsOf(RowA() + "/sub/data.bin"), 0);
}

// A link the listing allowed (to a file inside the tree) pointed elsewhere
// after the listing: at a file outside of the same size, at /etc/passwd, at
// another file inside. The target never holds the other file's bytes; links
// left alone are followed as listed.
TEST_F(ChangedTreeTest, AnAllowedLinkPointedElsewhereIsNotFollowed) {
    const std::string inside = PatternBytes(40 * 1024, 1);
    const std::string outside = PatternBytes(40 * 1024, 99);
    const std::string passwd = ReadFile("/etc/passwd");
    ASSERT_FALSE(passwd.empty());
    struct Case {
        std::string To;     // where the link leads after the listing
        std::string Bytes;  // what lies there
    };
    const std::vector<Case> cases = {
        {dir / "outside.bin", outside},
        {"/etc/passwd", passwd},
        {"other.bin", PatternBytes(40 * 1024, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.To);
        fs::remove_all(dir / "a");
        fs::remove_all(data / "vm");
        jobs->EraseSection("Job_1");
        jobs->EraseSection(FolderFileSection("Job_1"));
        Source("a/vm/real.bin", inside);
        Source("a/vm/other.bin", PatternBytes(40 * 1024, 5));
        Source("outside.bin", outside);
        fs::create_directories(RowA() + "/links");
        ASSERT_EQ(::symlink("real.bin", (RowA() + "/zlink.bin").c_str()), 0);
        ASSERT_EQ(::symlink("../real.bin", (RowA() + "/links/kept.bin").c_str()), 0);
        ASSERT_EQ(::symlink((RowA() + "/real.bin").c_str(), (RowA() + "/links/abs.bin").c_str()),
                  0);
        const FolderBegin begin = RunChanged([&] { RepointLink("zlink.bin", c.To); });
        ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
        const auto reports = Reports();
        EXPECT_EQ(reports.at("zlink.bin").Fate, FolderFileFate::NotCopied);
        EXPECT_FALSE(fs::exists(Target("zlink.bin")));
        EXPECT_FALSE(folder->AllComplete());
        for (const char* kept : {"real.bin", "links/kept.bin", "links/abs.bin"}) {
            EXPECT_EQ(reports.at(kept).Fate, FolderFileFate::Copied) << kept;
            EXPECT_TRUE(ReadFile(Target(kept)) == inside) << kept;
        }
        if (c.To != "other.bin") ExpectNoOutsideBytes(c.Bytes);
    }
}

// A file that grew or shrank after the listing is not copied at its new
// size: the folder's listing is what the run copies.
TEST_F(ChangedTreeTest, AFileOfAnotherSizeThanListedIsNotCopied) {
    Source("a/vm/grew.bin", PatternBytes(40 * 1024, 1));
    Source("a/vm/shrank.bin", PatternBytes(40 * 1024, 2));
    Source("a/vm/kept.bin", PatternBytes(40 * 1024, 3));
    const FolderBegin begin = RunChanged([&] {
        WriteFile(RowA() + "/grew.bin", PatternBytes(41 * 1024, 1));
        WriteFile(RowA() + "/shrank.bin", PatternBytes(39 * 1024, 2));
    });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    const auto reports = Reports();
    for (const char* rel : {"grew.bin", "shrank.bin"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(reports.at(rel).Fate, FolderFileFate::NotCopied);
        EXPECT_NE(reports.at(rel).Why.find(std::to_string(40 * 1024) + " bytes"),
                  std::string::npos)
            << reports.at(rel).Why;
        EXPECT_FALSE(fs::exists(Target(rel)));
    }
    EXPECT_EQ(reports.at("kept.bin").Fate, FolderFileFate::Copied);
}

// Sum files are read from inside the tree only: a sum file beside a file
// that is a link out of the tree, and the tree's SHA256SUMS swapped for a
// link to one outside after the listing, give no checksum.
TEST_F(ChangedTreeTest, SumFilesOutsideTheTreeAreNotRead) {
    const std::string bytes = PatternBytes(40 * 1024, 1);
    Source("a/vm/sub/data.bin", bytes);
    Source("a/vm/top.bin", bytes);
    Source("a/vm/SHA256SUMS", Sha256Hex(bytes) + "  top.bin\n");
    Source("outside/SHA256SUMS", std::string(64, '1') + "  top.bin\n");
    Source("outside/data.bin.sha256", std::string(64, '2') + "\n");
    ASSERT_EQ(::symlink((dir / "outside/data.bin.sha256").c_str(),
                        (RowA() + "/sub/data.bin.sha256").c_str()),
              0);
    const FolderBegin begin = RunChanged([&] {
        fs::remove(RowA() + "/SHA256SUMS");
        ASSERT_EQ(::symlink((dir / "outside/SHA256SUMS").c_str(), (RowA() + "/SHA256SUMS").c_str()),
                  0);
    });
    ASSERT_EQ(begin.Outcome, FolderBeginOutcome::Started) << begin.Reason;
    const auto reports = Reports();
    for (const char* rel : {"sub/data.bin", "top.bin"}) {
        EXPECT_EQ(reports.at(rel).Fate, FolderFileFate::Copied) << reports.at(rel).Why;
        EXPECT_FALSE(reports.at(rel).Verified) << rel;
        EXPECT_TRUE(ReadFile(Target(rel)) == bytes) << rel;
    }
}

// Every way a path below a row's folder could lead out of it, or to another
// file than the listing found, on both ways of opening: openat2, and part
// by part as on kernels without it.
TEST(TreeOpenTest, OnlyWhatTheListingFoundInsideTheFolderOpens) {
    TempDir dir;
    const std::string root = dir / "row";
    fs::create_directories(root + "/sub");
    fs::create_directories(dir / "out");
    WriteFile(root + "/top.bin", "top");
    WriteFile(root + "/sub/in.bin", "in");
    WriteFile(dir / "outside.bin", "outside");
    WriteFile(dir / "out/in.bin", "out");
    const auto link = [&](const std::string& to, const std::string& at) {
        ASSERT_EQ(::symlink(to.c_str(), (root + "/" + at).c_str()), 0) << at;
    };
    link(dir / "out", "out");
    link("sub/in.bin", "link.bin");
    link(root + "/sub/in.bin", "abs.bin");
    link("../outside.bin", "esc.bin");
    link("..", "sub/up");
    const auto id = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    };
    const FileId in = id(root + "/sub/in.bin");
    struct Case {
        std::string Rel;
        std::optional<FileId> Linked;
        std::string Bytes;  // what it opens to; empty: it does not open
    };
    const std::vector<Case> cases = {
        {"top.bin", {}, "top"},
        {"sub/in.bin", {}, "in"},
        {"out/in.bin", {}, ""},                   // a folder swapped for a link
        {"link.bin", {}, ""},                     // a link where the listing saw a file
        {"link.bin", in, "in"},                   // the link the listing allowed
        {"abs.bin", in, "in"},                    // the same, by its whole path
        {"esc.bin", id(dir / "outside.bin"), ""},  // allowed, but it leads out now
        {"link.bin", id(root + "/top.bin"), ""},   // allowed, but to another file now
        {"sub/up/top.bin", {}, ""},
        {"../outside.bin", {}, ""},
        {"sub/../top.bin", {}, ""},
        {"/etc/passwd", {}, ""},
        {"sub//in.bin", {}, ""},
    };
    for (const bool openat2 : {true, false}) {
        UseOpenat2(openat2);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Rel + (openat2 ? " (openat2)" : " (part by part)"));
            const int fd = OpenInTree({root, c.Rel, -1, c.Linked}, O_RDONLY);
            EXPECT_EQ(fd >= 0, !c.Bytes.empty());
            if (fd < 0) continue;
            char buffer[16] = {};
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0))), c.Bytes);
        }
    }
    UseOpenat2(true);
}

TEST_F(FolderRunTest, AFolderNoRowCanListIsRefused) {
    const FolderBegin begin = RunFolder({dir / "missing/vm"});
    EXPECT_EQ(begin.Outcome, FolderBeginOutcome::Refused);
    EXPECT_NE(begin.Reason.find("listed"), std::string::npos) << begin.Reason;
    EXPECT_FALSE(jobs->SectionExists("Job_1"));
}

TEST(FolderPlanTest, NamesThatDifferOnlyInCaseAreReportedOnAFolderThatIgnoresCase) {
    FolderListing listing;
    listing.Opened = true;
    listing.Files = {{"Docs/a.txt", 1, {}}, {"docs/b.txt", 1, {}}, {"readme", 1, {}}, {"README", 1, {}}};
    const std::vector<std::string> rows = {"/src/x"};
    const FolderPlan exact = PlanFolder(rows, {listing}, false);
    for (const FolderFile& file : exact.Files) EXPECT_EQ(file.Refusal, "") << file.RelPath;
    const FolderPlan folded = PlanFolder(rows, {listing}, true);
    std::vector<std::string> refused;
    for (const FolderFile& file : folded.Files)
        if (!file.Refusal.empty()) refused.push_back(file.RelPath);
    EXPECT_EQ(refused, (std::vector<std::string>{"docs/b.txt", "README"}));
}

TEST(FolderPlanTest, RelativePathsThatWouldLeaveTheFolderAreRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a/b.txt", true},      {"name with blanks", true},
        {"../x", false},        {"a/../../x", false},
        {"/etc/passwd", false}, {"a//b", false},
        {"./a", false},         {"", false},
    };
    for (const auto& [rel, usable] : cases) EXPECT_EQ(RelPathProblem(rel).empty(), usable) << rel;
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

// A folder holds many small files: in a folder run's file, a row that found
// the file's one block held rests no whole pause once that block is
// recorded, so each file ends with its last block.
TEST_F(EngineTest, ARowWithNothingLeftToReadEndsWithoutItsPause) {
    const std::string bytes = PatternBytes(1000, 1);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    // Each read is slow, so that the other row finds the block held.
    files.SetRule(a, {.SlowReadMs = 300});
    files.SetRule(b, {.SlowReadMs = 300});
    constexpr int32_t kTenMinutes = 600000;
    const std::string target = dir / "target";
    fs::create_directories(target);
    ASSERT_EQ(Start({a, b}, 64, kTenMinutes, "Job_1",
                    [&target](StartInput& input) { input.TargetFolder = target; })
                  .Outcome,
              StartOutcome::Started);
    ASSERT_TRUE(WaitUntil(run, [this] { return RunCanEnd(run); }))
        << "a row rested its whole pause with nothing left to read";
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(logs[0]->SawState("Wait") || logs[1]->SawState("Wait"));
}

}  // namespace
}  // namespace tavrel::test
