// Files changed from outside while a run uses them: the .tmp removed, cut
// short or replaced; a source rewritten or replaced; a saved job's .tmp
// listed as a source; a data folder that stays unwritable. None of them may
// end in a wrong file, a record without its data, or a run that never ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "EngineFixture.h"

namespace tavrel::test {
namespace {

constexpr int32_t kBlockKb = 64;
constexpr uint32_t kBlock = kBlockKb * 1024;

using OutsideChangeTest = EngineTest;

void WriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Every record of Job_1 stands for the source's bytes in the .tmp.
void ExpectRecordsBacked(const std::map<int64_t, int32_t>& records, const std::string& tmp,
                         const std::string& bytes) {
    for (const auto& [offset, length] : records)
        EXPECT_TRUE(ReadRange(tmp, offset, static_cast<size_t>(length)) ==
                    bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
            << "the record at " << offset << " has other bytes in the .tmp";
}

// The .tmp removed, cut short or replaced by another file while blocks go
// into it, the break landing after a chosen block (in the middle of a write,
// between the sync and the record) or at a random moment from another
// thread, up to the end of the run. The run never completes over it, every
// record left stands for its bytes, and the next Go copies the rest so that
// the result is whole.
TEST_F(OutsideChangeTest, TmpChangedDuringTheRunStopsItAndTheNextGoMakesItWhole) {
    constexpr size_t kSize = size_t{kBlock} * 24 + 700;  // 25 blocks
    const std::string bytes = PatternBytes(kSize, 61);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = Source("b/data.bin", bytes);
    const std::string tmp = DataPath("data.bin.tmp");
    const std::string stranger = dir / "stranger.bin";
    enum class Break { Remove, CutToZero, CutToHalf, Replace };
    const std::function<void()> breaks[] = {
        [&] { fs::remove(tmp); },
        [&] { fs::resize_file(tmp, 0); },
        [&] { fs::resize_file(tmp, kSize / 2 + 100); },
        [&] {
            WriteFile(stranger, PatternBytes(kSize, 62));
            fs::rename(stranger, tmp);
        },
    };
    std::mt19937 random(61);
    for (int kind = 0; kind < 4; ++kind) {
        // Landings: after the 1st, 12th and last synced block, then three
        // random moments.
        for (int landing = 0; landing < 6; ++landing) {
            SCOPED_TRACE("break " + std::to_string(kind) + ", landing " + std::to_string(landing));
            fs::remove(DataPath("data.bin"));
            fs::remove(tmp);
            jobs->EraseSection("Job_1");
            std::atomic<int> synced{0};
            std::atomic<bool> broken{false};
            const int afterBlock = landing == 0 ? 1 : landing == 1 ? 12 : 25;
            files.OnTargetSynced = [&] {
                if (landing < 3 && ++synced == afterBlock && !broken.exchange(true)) breaks[kind]();
            };
            files.SetRule(a, {.SlowReadMs = 3});
            files.SetRule(b, {.SlowReadMs = 4});
            ASSERT_EQ(Start({a, b}, kBlockKb, 1).Outcome, StartOutcome::Started);
            std::thread breaker;
            if (landing >= 3) {
                const int64_t when = std::uniform_int_distribution<int64_t>(0, kSize)(random);
                breaker = std::thread([&, when] {
                    WaitUntil(run, [&] {
                        return run.SessionBytes.load() >= when || run.ActiveWorkers.load() == 0;
                    });
                    broken = true;
                    breaks[kind]();
                });
            }
            ASSERT_TRUE(WaitWorkersEnded(run));
            if (breaker.joinable()) breaker.join();
            const EndResult end = Finish();
            files.OnTargetSynced = nullptr;
            ASSERT_TRUE(broken.load());
            if (end.Outcome == EndOutcome::Complete) {
                // Cut before any block past the cut was written: nothing lost.
                EXPECT_NE(kind, static_cast<int>(Break::Remove));
                EXPECT_NE(kind, static_cast<int>(Break::Replace));
                EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
                continue;
            }
            EXPECT_TRUE(end.RecordsDropped);
            EXPECT_NE((end.RunError + end.Message).find("The temporary file \"" + tmp + "\" was "),
                      std::string::npos)
                << end.RunError << end.Message;
            ExpectRecordsBacked(Records(kSize, kBlock), tmp, bytes);

            files.SetRule(a, {});
            files.SetRule(b, {});
            ASSERT_EQ(Start({a, b}, kBlockKb, 1).Outcome, StartOutcome::Started);
            ASSERT_EQ(Finish().Outcome, EndOutcome::Complete);
            ASSERT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
        }
    }
}

// A .tmp that no saved job owns is someone's own file: Go never writes over
// it or renames it. One that the job's section names is the job's own, also
// before any block is recorded in it (a run that was killed at once).
TEST_F(OutsideChangeTest, GoRefusesATmpThatNoSavedJobOwns) {
    const std::string bytes = PatternBytes(kBlock * 3, 63);
    const std::string src = Source("data.bin", bytes);
    const std::string tmp = DataPath("data.bin.tmp");
    WriteFile(tmp, "someone's own notes");
    const StartResult refused = Start({src}, kBlockKb, 0);
    EXPECT_EQ(refused.Outcome, StartOutcome::Refused);
    EXPECT_NE(refused.Reason.find("\"" + tmp + "\""), std::string::npos) << refused.Reason;
    EXPECT_NE(refused.Reason.find("no saved job owns it"), std::string::npos) << refused.Reason;
    EXPECT_EQ(ReadFile(tmp), "someone's own notes");
    EXPECT_FALSE(jobs->SectionExists("Job_1"));

    // A job that another section holds for another name takes a free section;
    // that one does not own the .tmp either.
    jobs->WriteString("Job_1", "fname", "other.bin");
    jobs->WriteInteger("Job_1", "Ofs_0", 1);
    EXPECT_EQ(Start({src}, kBlockKb, 0).Outcome, StartOutcome::Refused);
    EXPECT_EQ(ReadFile(tmp), "someone's own notes");
    jobs->EraseSection("Job_1");

    // The job's own .tmp from a run that recorded nothing: resumed.
    jobs->WriteString("Job_1", "fname", "data.bin");
    ASSERT_EQ(Start({src}, kBlockKb, 0).Outcome, StartOutcome::Started);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
}

// A saved job's .tmp has the right size and zeros where its blocks are
// missing: listed as a source, Go refuses it by name; a source that turns
// into one during the run is never read.
TEST_F(OutsideChangeTest, ASavedJobsTmpIsNeverASource) {
    const size_t size = kBlock * 4 + 10;
    const std::string bytes = PatternBytes(size, 64);
    const std::string good = Source("good/data.bin", bytes);
    const std::string otherTmp = DataPath("other.bin.tmp");
    MakeSparse(otherTmp, static_cast<int64_t>(size));
    jobs->WriteString("Job_2", "fname", "other.bin");
    jobs->WriteInteger("Job_2", "Ofs_0", kBlock);

    const std::string viaLink = dir / "link.bin";
    fs::create_symlink(otherTmp, viaLink);
    for (const std::string& listed : {otherTmp, viaLink}) {
        const StartResult refused = Start({good, listed}, kBlockKb, 0);
        EXPECT_EQ(refused.Outcome, StartOutcome::Refused);
        EXPECT_EQ(refused.Reason, "Source 2 \"" + listed + "\" is the temporary file \"" +
                                      otherTmp +
                                      "\" of the saved job Job_2, which holds only part of its "
                                      "file. List copies of the file from elsewhere.");
    }
    EXPECT_FALSE(fs::exists(DataPath("data.bin.tmp")));

    // Missing at Go, there once the run is under way.
    const std::string late = dir / "late.bin";
    files.SetRule(good, {.SlowReadMs = 20});
    ASSERT_EQ(Start({good, late}, kBlockKb, 1).Outcome, StartOutcome::Started);
    fs::create_symlink(otherTmp, late);
    EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
    EXPECT_EQ(files.ReadsOf(late), 0);
    const auto problems = logs[1]->Problems();
    EXPECT_NE(std::find(problems.begin(), problems.end(),
                        "is the temporary file \"" + otherTmp + "\" of the saved job Job_2"),
              problems.end());
}

// A source whose file changes under the run (new bytes written in place, or
// another file of the same size and time put in its place) is another file:
// its worker reads nothing more from it and says so, and the other source
// copies the rest. A source that breaks off and comes back unchanged (a
// share after a cut) is read again as before.
TEST_F(OutsideChangeTest, ASourceThatChangesIsNotReadAgainOneThatComesBackIs) {
    constexpr size_t kSize = size_t{kBlock} * 30 + 11;
    const std::string bytes = PatternBytes(kSize, 65);
    const std::string other = PatternBytes(kSize, 66);
    const std::string a = Source("a/data.bin", bytes);
    const std::string b = dir / "b/data.bin";
    enum class Change { InPlace, Replaced, CutOnly };
    for (Change change : {Change::InPlace, Change::Replaced, Change::CutOnly}) {
        SCOPED_TRACE(static_cast<int>(change));
        fs::remove(DataPath("data.bin"));
        Source("b/data.bin", bytes);
        // An older time, so that a change made at once shows in it too.
        fs::last_write_time(b, fs::last_write_time(b) - std::chrono::seconds(5));
        const bool reopens = change != Change::InPlace;
        std::atomic<bool> changed{false};
        // Once b has delivered a block, so that it holds the file open.
        files.OnTargetSynced = [&] {
            if (logs[1]->Reads().empty() || changed.exchange(true)) return;
            if (change == Change::InPlace) WriteInPlace(b, other);
            if (change == Change::Replaced) {
                const std::string next = dir / "b/next.bin";
                WriteFile(next, other);
                fs::last_write_time(next, fs::last_write_time(b));
                fs::rename(next, b);
            }
            // The next read fails as over a cut share: the worker opens it again.
            if (reopens) files.SetRule(b, {.FailRead = true});
        };
        files.SetRule(a, {.SlowReadMs = 25});
        files.SetRule(b, {});
        ASSERT_EQ(Start({a, b}, kBlockKb, 1).Outcome, StartOutcome::Started);
        if (reopens) {
            ASSERT_TRUE(WaitUntil(run, [&] { return logs[1]->SawState("Wait"); }));
            files.SetRule(b, {});
        }
        const size_t readsBefore = logs[1]->Reads().size();
        EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
        files.OnTargetSynced = nullptr;
        EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
        const auto problems = logs[1]->Problems();
        if (change == Change::CutOnly) {
            EXPECT_FALSE(logs[1]->SawState("Changed"));
            EXPECT_TRUE(problems.empty());
            // Blocks again after the cut.
            EXPECT_GT(logs[1]->Reads().size(), readsBefore);
        } else {
            EXPECT_TRUE(logs[1]->SawState("Changed"));
            EXPECT_EQ(logs[1]->States().back(), "Done");
            EXPECT_EQ(problems.size(), 1u);
            EXPECT_TRUE(!problems.empty() &&
                        problems[0].find("changed during the run") != std::string::npos);
        }
    }
}

// The only source shrinks during the run: its worker says why (its new
// size) once, and the run stops by itself with that reason.
TEST_F(OutsideChangeTest, TheOnlySourceShrinkingSaysWhyItDoesNotOpen) {
    const std::string bytes = PatternBytes(kBlock * 8, 67);
    const std::string src = Source("data.bin", bytes);
    files.OnTargetSynced = [&] { fs::resize_file(src, kBlock); };
    ASSERT_EQ(Start({src}, kBlockKb, 1).Outcome, StartOutcome::Started);
    const EndResult end = Finish();
    files.OnTargetSynced = nullptr;
    EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
    EXPECT_TRUE(logs[0]->SawState("Changed"));
    EXPECT_EQ(logs[0]->Problems(),
              std::vector<std::string>{"has 65536 bytes, not the job's 524288"});
    EXPECT_EQ(end.RunError, "No source can deliver the rest of the file: \"" + src +
                                "\" has 65536 bytes, not the job's 524288");
}

// A data folder on a network file system: a FUSE mount whose daemon died
// answers ENOTCONN to everything and stops the run at once; an error that
// can pass is retried, but not for longer than a few pauses.
TEST_F(OutsideChangeTest, ANetworkDataFolderThatStaysAwayStopsTheRun) {
    const std::string bytes = PatternBytes(kBlock * 3, 68);
    const std::string src = Source("data.bin", bytes);
    files.NetworkData = true;
    const struct {
        int err;
        int failures;
        bool stops;
    } cases[] = {{ENOTCONN, 1000000, true}, {EIO, 3, false}, {EIO, 1000000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.err) + " x" + std::to_string(c.failures));
        fs::remove(DataPath("data.bin"));
        files.FailTargetWrites(c.failures, c.err);
        const int readsBefore = files.ReadsOf(src);
        ASSERT_EQ(Start({src}, kBlockKb, 100).Outcome, StartOutcome::Started);
        if (!WaitWorkersEnded(run)) {
            ADD_FAILURE() << "the run is still retrying";
            CancelRun(run);
        }
        const EndResult end = Finish();
        files.FailTargetWrites(0, 0);
        if (!c.stops) {
            EXPECT_EQ(end.Outcome, EndOutcome::Complete);
            EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
            continue;
        }
        EXPECT_EQ(end.Outcome, EndOutcome::Incomplete);
        EXPECT_EQ(end.RunError,
                  "Unable to write to " + DataPath("data.bin.tmp") + ": " + std::strerror(c.err));
        if (c.err == ENOTCONN) {
            EXPECT_EQ(files.ReadsOf(src) - readsBefore, 1);  // no retry
        }
        ASSERT_EQ(Start({src}, kBlockKb, 100).Outcome, StartOutcome::Started);
        EXPECT_EQ(Finish().Outcome, EndOutcome::Complete);
        EXPECT_TRUE(ReadFile(DataPath("data.bin")) == bytes) << "the result differs";
    }
}

}  // namespace
}  // namespace tavrel::test
