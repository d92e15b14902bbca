// Whole jobs through tavrel-copy --events: its lines and exit status, Cancel
// by signal, a real write failure, and kills at random moments that must
// never leave a record without its bytes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "CliFixture.h"

namespace tavrel::test {
namespace {

using DriverTest = CliTest;

TEST_F(DriverTest, PrintsRowTextsTicksAndTheEnd) {
    const std::string bytes = PatternBytes(300000, 41);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    EXPECT_EQ(Run(InData({"--events", "--block-size=64", "--pause=0", src, dir / "missing.bin"})),
              0);
    const std::string out = Out();
    EXPECT_TRUE(OutHas("section Job_1")) << out;
    EXPECT_TRUE(OutHas("status Preprocess: ")) << out;
    EXPECT_TRUE(OutHas("row 0 state Open")) << out;
    EXPECT_TRUE(OutHas("row 0 read 300000")) << out;
    EXPECT_TRUE(OutHas("row 0 state Done")) << out;
    EXPECT_TRUE(OutHas("row 1 state Done")) << out;
    EXPECT_NE(out.find("\" size=\"Size: 292 of 292 kbytes\" time=\""), std::string::npos) << out;
    EXPECT_NE(out.find("percent=100\n"), std::string::npos) << out;
    EXPECT_TRUE(OutHas("end complete")) << out;
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
    EXPECT_EQ(Err(), "");

    // Refusals: the engine's reason as a line, on stderr too, and nothing written.
    EXPECT_EQ(Run(InData({"--events", "-b", "0", src})), 2);
    EXPECT_NE(Out().find("refused The read block size"), std::string::npos) << Out();
    EXPECT_NE(Err().find("tavrel-copy: The read block size"), std::string::npos) << Err();
    WriteFile(dir / "other.bin", "x");
    EXPECT_EQ(Run(InData({"--events", "-b64", "-p0", src, dir / "other.bin"})), 2);
    EXPECT_TRUE(OutHas("refused Please use only SAME source files!")) << Out();
    EXPECT_FALSE(fs::exists(data / "data.bin.tmp"));
}

// SIGTERM quits as a second Ctrl-C does: every finished block is recorded,
// the end is incomplete, and the same command completes the job.
TEST_F(DriverTest, SigtermQuitsAndTheSameCommandResumes) {
    const std::string bytes = PatternBytes(1 << 20, 42);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::vector<std::string> args = InData({"--events", "-b", "1", "-p", "0", src, src});
    pid_t pid = Spawn(args);
    ASSERT_TRUE(WaitForOut(" read 1024\n"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 1);
    EXPECT_TRUE(OutHas("stopping quit")) << Out();
    EXPECT_TRUE(OutHas("end incomplete")) << Out();
    EXPECT_NE(Err().find("Quit with "), std::string::npos) << Err();
    ExpectRecordsBacked(bytes, 1024);
    EXPECT_EQ(Run(args), 0);
    EXPECT_TRUE(OutHas("resumed Job_1")) << Out();
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

// A target that cannot take the next block (a real write failure, as on a
// full disk): the blocks that fit are recorded, the one that does not is
// never recorded, and the run stops by itself with the reason (exit 3). The
// job file keeps the source's full path, though it was given relative to the
// working folder, and a later run completes the job.
TEST_F(DriverTest, TargetThatCannotBeWrittenRecordsOnlyWholeBlocks) {
    const std::string bytes = PatternBytes(512 * 1024, 44);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    CliTest::Launch limited;
    limited.FileSizeLimit = 200 * 1024;
    EXPECT_EQ(Run(InData({"--events", "-b", "64", "-p", "20", "./data.bin"}), limited), 3);
    EXPECT_TRUE(OutHas("error Unable to write to " + data / "data.bin.tmp" + ": File too large"))
        << Out();
    EXPECT_TRUE(OutHas("end incomplete")) << Out();
    JobFile jobs(data / "tavrel.ini");
    EXPECT_EQ(jobs.ReadString("Job_1", "src_0", ""), src);
    for (int64_t offset = 0; offset < 512 * 1024; offset += 65536)
        EXPECT_EQ(jobs.ReadInteger("Job_1", "ofs_" + std::to_string(offset), 0),
                  offset < 196608 ? 65536 : 0)
            << offset;
    ExpectRecordsBacked(bytes, 65536);
    EXPECT_EQ(Run(InData({"--events", "-b", "64", "-p", "20", src})), 0);
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

// Killed at random moments, the job file never records a block whose bytes
// are not in the .tmp; a last run completes the file byte for byte.
TEST_F(DriverTest, KilledAtRandomMomentsLosesNothing) {
    // Big enough that 20 kills land before the job is done.
    const std::string bytes = PatternBytes(6 << 20, 43);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::vector<std::string> args = InData({"--events", "-b", "1", "-p", "0", src, src, src});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(10, 80);
    int kills = 0;
    for (int attempt = 0; attempt < 200 && kills < 20; ++attempt) {
        pid_t pid = Spawn(args);
        // Let it get going, then kill it anywhere in the run.
        ASSERT_TRUE(WaitForOut("status Preprocess: "));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        const int status = Wait(pid);
        if (status == 128 + SIGKILL) ++kills;
        if (status == 0) break;  // it completed before the kill
        ExpectRecordsBacked(bytes, 1024);
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(kills, 20);
    EXPECT_EQ(Run(args), 0) << Out();
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

// The only source changes during the run: cut short, or rewritten in place.
// tavrel-copy says which source and why it is no longer read, once, and
// stops by itself with exit code 1, since no source is left; the blocks
// recorded before hold the bytes the source had.
TEST_F(DriverTest, SaysWhyTheOnlySourceIsNoLongerRead) {
    const std::string bytes = PatternBytes(16 << 20, 45);
    const std::string other = PatternBytes(bytes.size(), 46);
    const std::string src = dir / "data.bin";
    const struct {
        const char* name;
        std::function<void()> change;
        std::string line;
    } cases[] = {
        {"cut short", [&] { fs::resize_file(src, 1 << 20); },
         "row 0 problem has 1048576 bytes, not the job's 16777216\n"},
        {"rewritten in place",
         [&] {
             const int fd = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, other.data(), other.size(), 0),
                       static_cast<ssize_t>(other.size()));
             ::close(fd);
         },
         "row 0 problem changed during the run (another file, or new contents: its "
         "modification time moved); it is no longer read\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data / "tavrel.ini");
        fs::remove(data / "data.bin.tmp");
        WriteFile(src, bytes);
        // An older time, so that a change made at once shows in it too.
        fs::last_write_time(src, fs::last_write_time(src) - std::chrono::seconds(5));
        const pid_t pid = Spawn(InData({"--events", "-b", "1", "-p", "20", src}));
        ASSERT_TRUE(WaitForOut(" read 1024\n"));
        c.change();
        EXPECT_TRUE(WaitForOut(c.line)) << Out();
        EXPECT_TRUE(WaitForOut("row 0 state Changed\n")) << Out();
        const bool ended = WaitForOut("end incomplete\n");
        EXPECT_TRUE(ended) << Out();
        if (!ended) ::kill(pid, SIGTERM);
        EXPECT_EQ(Wait(pid), 1);
        const std::string out = Out();
        EXPECT_NE(out.find("No source can deliver the rest of the file: \"" + src + "\""),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(c.line), out.rfind(c.line)) << "said more than once";
        ExpectRecordsBacked(bytes, 1024);
    }
}

}  // namespace
}  // namespace tavrel::test
