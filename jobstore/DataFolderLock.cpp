#include "DataFolderLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

namespace tavrel {

namespace {

// A holder writes "<program> <pid>\n" once it has the lock.
constexpr size_t kMaxHolderLine = 256;

std::string ReadHolderLine(int fd) {
    char buffer[kMaxHolderLine];
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return {};
    std::string_view text(buffer, static_cast<size_t>(count));
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};  // not written whole yet
    return std::string(text.substr(0, end));
}

// "tavrel-copy, process 1234" from "tavrel-copy 1234"; empty text for
// anything else, so that a stray file never puts odd bytes on the screen,
// and for a process that is gone (the line of an earlier holder that the new
// one has not replaced yet).
std::string DescribeHolder(const std::string& line) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) return {};
    const std::string program = line.substr(0, space);
    const std::string pid = line.substr(space + 1);
    for (char c : program)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    if (pid.size() > 9) return {};
    for (char c : pid)
        if (c < '0' || c > '9') return {};
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno != EPERM) return {};
    return program + ", process " + pid;
}

}  // namespace

DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

DataFolderLock::Result DataFolderLock::Acquire(const std::string& folder,
                                               const std::string& program, std::string& message) {
    const std::string path = folder + "/tavrel.lock";
    // The lock file stays behind on purpose: removing it while another
    // process waits on it would let two of them hold "the" lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        message = "Cannot open " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd);
            message = "Cannot lock " + path + ": " + std::strerror(err);
            return Result::Failed;
        }
        // The holder writes its name just after it took the lock: give it a
        // moment when it has only just started.
        message.clear();
        for (int attempt = 0; attempt < 20 && message.empty(); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            message = DescribeHolder(ReadHolderLine(fd));
        }
        ::close(fd);
        return Result::HeldElsewhere;
    }
    // Who holds it, for the next one that is turned away. The lock does not
    // depend on this: a failed write only leaves the holder unnamed.
    const std::string line = program + " " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return Result::Acquired;
}

}  // namespace tavrel
