// The headless driver run as a separate process: its output and exit
// status, Cancel by signal, and kills at random moments that must never
// leave a record without its bytes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "EngineFixture.h"

extern char** environ;

namespace tavrel::test {
namespace {

class DriverTest : public ::testing::Test {
protected:
    // Starts tavrel_copy with its output going to a file; returns its pid.
    pid_t Spawn(const std::vector<std::string>& args) {
        std::vector<std::string> all = {TAVREL_COPY_PATH, "--data", data.Path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(err, 0);
        return pid;
    }
    // Waits for the child; returns its exit status, or 128 + signal.
    static int Wait(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Like Spawn, with a file size limit for the child (SIGXFSZ ignored, so
    // a write past the limit fails with EFBIG as on a full disk).
    pid_t SpawnWithFileLimit(const std::vector<std::string>& args, rlim_t limit) {
        std::vector<std::string> all = {TAVREL_COPY_PATH, "--data", data.Path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = output();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit small{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &small);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    int RunDriver(const std::vector<std::string>& args) { return Wait(Spawn(args)); }
    std::string output() const { return dir / "out.txt"; }
    std::string Output() const { return ReadFile(output()); }
    bool OutputHas(const std::string& line) const {
        return Output().find(line + "\n") != std::string::npos;
    }
    // Waits (hang guard: 60 s) until the output holds `text`.
    bool WaitForOutput(const std::string& text) {
        for (int i = 0; i < 12000; ++i) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Every block that Job_1 records holds exactly the source's bytes.
    void ExpectRecordsBacked(const std::string& bytes, uint32_t block) {
        JobFile jobs(data / "tavrel.ini");
        const std::string tmp = ReadFile(data / "data.bin.tmp");
        for (size_t offset = 0; offset < bytes.size(); offset += block) {
            const int32_t length = jobs.ReadInteger("Job_1", "ofs_" + std::to_string(offset), 0);
            if (length == 0) continue;
            ASSERT_LE(offset + static_cast<size_t>(length), tmp.size()) << offset;
            ASSERT_EQ(tmp.compare(offset, static_cast<size_t>(length), bytes, offset,
                                  static_cast<size_t>(length)),
                      0)
                << "record without its bytes at " << offset;
        }
    }

    TempDir dir;
    TempDir data;
};

TEST_F(DriverTest, PrintsRowTextsTicksAndTheEnd) {
    const std::string bytes = PatternBytes(300000, 41);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    EXPECT_EQ(RunDriver({"--block-kb", "64", "--pause-ms", "0", src, dir / "missing.bin"}), 0);
    const std::string out = Output();
    EXPECT_TRUE(OutputHas("section Job_1")) << out;
    EXPECT_TRUE(OutputHas("row 0 state Open")) << out;
    EXPECT_TRUE(OutputHas("row 0 read 300000")) << out;
    EXPECT_TRUE(OutputHas("row 0 state Done")) << out;
    EXPECT_TRUE(OutputHas("row 1 state Done")) << out;
    EXPECT_NE(out.find("\" size=\"Size: 292 of 292 kbytes\" time=\""), std::string::npos) << out;
    EXPECT_NE(out.find("percent=100\n"), std::string::npos) << out;
    EXPECT_TRUE(OutputHas("end complete")) << out;
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);

    EXPECT_EQ(RunDriver({"--block-kb", "0", "--pause-ms", "0", src}), 2);
    EXPECT_NE(Output().find("refused The read block size"), std::string::npos) << Output();
    WriteFile(dir / "other.bin", "x");
    EXPECT_EQ(RunDriver({"--block-kb", "64", "--pause-ms", "0", src, dir / "other.bin"}), 2);
    EXPECT_TRUE(OutputHas("refused Please use only SAME source files!")) << Output();
}

// SIGTERM cancels as the Cancel button does: the blocks in hand are
// finished, the end is incomplete, and a later run completes the job.
TEST_F(DriverTest, SigtermCancelsAndTheNextRunResumes) {
    const std::string bytes = PatternBytes(1 << 20, 42);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::vector<std::string> args = {"--block-kb", "1",     "--pause-ms", "0",
                                           "--section",  "Job_1", src,          src};
    pid_t pid = Spawn(args);
    ASSERT_TRUE(WaitForOutput(" read 1024\n"));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 1);
    EXPECT_TRUE(OutputHas("end incomplete")) << Output();
    ExpectRecordsBacked(bytes, 1024);
    EXPECT_EQ(RunDriver(args), 0);
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

// A target that cannot take the next block (a real write failure, as on a
// full disk): the blocks that fit are recorded, the one that does not is
// never recorded, and the run stops by itself with the reason.
TEST_F(DriverTest, TargetThatCannotBeWrittenRecordsOnlyWholeBlocks) {
    const std::string bytes = PatternBytes(512 * 1024, 44);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    pid_t pid = SpawnWithFileLimit(
        {"--block-kb", "64", "--pause-ms", "20", "--section", "Job_1", src}, 200 * 1024);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Wait(pid), 1);
    EXPECT_TRUE(OutputHas("error Unable to write to " + data / "data.bin.tmp" +
                          ": File too large\nend incomplete"))
        << Output();
    JobFile jobs(data / "tavrel.ini");
    for (int64_t offset = 0; offset < 512 * 1024; offset += 65536)
        EXPECT_EQ(jobs.ReadInteger("Job_1", "ofs_" + std::to_string(offset), 0),
                  offset < 196608 ? 65536 : 0)
            << offset;
    ExpectRecordsBacked(bytes, 65536);
    EXPECT_EQ(RunDriver({"--block-kb", "64", "--pause-ms", "20", "--section", "Job_1", src}), 0);
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

// Killed at random moments, the job file never records a block whose bytes
// are not in the .tmp; a last run completes the file byte for byte.
TEST_F(DriverTest, KilledAtRandomMomentsLosesNothing) {
    // Big enough that 20 kills land before the job is done.
    const std::string bytes = PatternBytes(6 << 20, 43);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::vector<std::string> args = {"--block-kb", "1", "--pause-ms", "0", "--section",
                                           "Job_1",      src, src,          src};
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(10, 80);
    int kills = 0;
    for (int attempt = 0; attempt < 200 && kills < 20; ++attempt) {
        pid_t pid = Spawn(args);
        // Let it get going, then kill it anywhere in the run.
        ASSERT_TRUE(WaitForOutput("status Preprocess: "));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        ::kill(pid, SIGKILL);
        const int status = Wait(pid);
        if (status == 128 + SIGKILL) ++kills;
        if (status == 0) break;  // it completed before the kill
        ExpectRecordsBacked(bytes, 1024);
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(kills, 20);
    EXPECT_EQ(RunDriver(args), 0) << Output();
    EXPECT_EQ(ReadFile(data / "data.bin"), bytes);
}

}  // namespace
}  // namespace tavrel::test
