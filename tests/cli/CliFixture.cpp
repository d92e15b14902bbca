/*
 * Runs the command as a child process and examines what it leaves behind. Spawn redirects the
 * child's output into files, Wait turns its end into one number, and the output checks reread
 * those files from disk, so they also work while the child is still running. Out, OutHas and
 * WaitForOut see only the unnamed launch's file.
 */
#include "CliFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tavrel::test {

pid_t CliTest::Spawn(const std::vector<std::string>& args, const Launch& launch) {
    std::vector<std::string> all = {TAVREL_COPY_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of all, which must not change or go away before execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir / (launch.Name + "out.txt");
    const std::string err = dir / (launch.Name + "err.txt");
    const std::string workDir = launch.WorkDir.empty() ? dir.Path() : launch.WorkDir;
    // Emptied before the child exists: a wait for its output must never
    // find the words of the run before it still in the file.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // 126 marks a work folder that could not be entered, 127 a failed execv.
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        // Both settings survive execv. With the signal ignored, a write past the limit fails with
        // an error instead of killing the child.
        if (launch.FileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*launch.FileSizeLimit, *launch.FileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    EXPECT_GT(pid, 0);
    return pid;
}

int CliTest::Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> CliTest::InData(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--data", data.Path()});
    return args;
}

bool CliTest::OutHas(const std::string& line) const {
    const std::string out = Out();
    // Matches whole lines only: "row 0 read 10" is not found in "row 0 read 100". The first line
    // has no newline before it, hence the separate test.
    return out.rfind(line + "\n", 0) == 0 || out.find("\n" + line + "\n") != std::string::npos;
}

bool CliTest::WaitForOut(const std::string& text) const {
    // 12000 rounds of 5 ms make the 60 s.
    for (int i = 0; i < 12000; ++i) {
        if (Out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void CliTest::ExpectRecordsBacked(const std::string& bytes, uint32_t block, const std::string& name,
                                  const std::string& section) {
    JobFile jobs(data / "tavrel.ini");
    const std::string tmp = ReadFile(data / (name + ".tmp"));
    for (size_t offset = 0; offset < bytes.size(); offset += block) {
        const int32_t length = jobs.ReadInteger(section, "ofs_" + std::to_string(offset), 0);
        // An offset without a record reads as 0 and is skipped.
        if (length == 0) continue;
        // Must precede the compare, which throws when offset lies beyond the end of tmp.
        ASSERT_LE(offset + static_cast<size_t>(length), tmp.size()) << offset;
        ASSERT_EQ(tmp.compare(offset, static_cast<size_t>(length), bytes, offset,
                              static_cast<size_t>(length)),
                  0)
            << "record without its bytes at " << offset;
    }
}

}  // namespace tavrel::test
