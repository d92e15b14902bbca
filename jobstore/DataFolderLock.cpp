#include "DataFolderLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "QuitRelease.h"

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
    Release();
}

void DataFolderLock::Release() {
    // Once forgotten by the quit releases, no other thread touches the
    // descriptors.
    UnregisterQuitRelease(quitTicket_);
    quitTicket_ = 0;
    // The lock goes with the last descriptor of each file: every one is
    // close-on-exec, and the process forks nothing else.
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
    fd_ = -1;
    folderFd_ = -1;
}

namespace {

// Whether the name still leads to the open file: a lock file deleted (or
// replaced) after it was opened locks nothing that another program sees.
bool NameLeadsTo(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The holder as its lock file names it, waiting a moment for a holder that
// has only just started; empty text when none is named.
std::string NamedHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    std::string holder;
    for (int attempt = 0; attempt < 20 && holder.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = DescribeHolder(ReadHolderLine(fd));
    }
    ::close(fd);
    return holder;
}

// Whether the lock file names a process that no longer exists.
bool HolderIsGone(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string line = ReadHolderLine(fd);
    ::close(fd);
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || line.size() - space - 1 > 9 || space + 1 == line.size())
        return false;
    pid_t pid = 0;
    for (size_t i = space + 1; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        pid = pid * 10 + (line[i] - '0');
    }
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// How long a holder that is named but gone may take to let go.
constexpr auto kGoneHolderWait = std::chrono::seconds(3);

}  // namespace

DataFolderLock::Result DataFolderLock::Acquire(const std::string& folder,
                                               const std::string& program, std::string& message,
                                               pid_t processId) {
    // A program killed a moment ago may still be ending (a tavrel-copy's
    // program proper ends just after the process its caller killed), and
    // lets go of the folder when it has.
    const auto giveUp = std::chrono::steady_clock::now() + kGoneHolderWait;
    for (;;) {
        const Result result = TryAcquire(folder, program, message, processId);
        if (result != Result::HeldElsewhere || !message.empty() ||
            std::chrono::steady_clock::now() >= giveUp || !HolderIsGone(folder + "/tavrel.lock"))
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DataFolderLock::Result DataFolderLock::TryAcquire(const std::string& folder,
                                                  const std::string& program,
                                                  std::string& message, pid_t processId) {
    const std::string path = folder + "/tavrel.lock";
    // The folder itself is locked first: unlike the lock file it cannot be
    // deleted under a running program, so a second one can never lock a new
    // file beside it. File systems that cannot lock a folder (NFS locks only
    // files open for writing) keep the lock file alone.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        message = "Cannot open " + folder + ": " + std::strerror(errno);
        return Result::Failed;
    }
    if (::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(folderFd);
        folderFd = -1;
        if (err == EWOULDBLOCK) {
            message = NamedHolder(path);
            return Result::HeldElsewhere;
        }
    }

    // The lock file: the lock where the folder cannot be locked, and the
    // holder's name for the next program that is turned away. It stays behind
    // on purpose: removing it while another process waits on it would let two
    // of them hold "the" lock.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            message = "Cannot open " + path + ": " + std::strerror(errno);
            break;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            fd = -1;
            if (err != EWOULDBLOCK) {
                message = "Cannot lock " + path + ": " + std::strerror(err);
                break;
            }
            if (folderFd >= 0) ::close(folderFd);
            message = NamedHolder(path);
            return Result::HeldElsewhere;
        }
        // Deleted or replaced between the open and the lock: lock the file
        // that the name leads to now.
        if (NameLeadsTo(fd, path)) break;
        ::close(fd);
        fd = -1;
        if (attempt == 100) {
            message = "Cannot lock " + path + ": it is replaced again and again";
            break;
        }
    }
    if (fd < 0) {
        if (folderFd >= 0) ::close(folderFd);
        return Result::Failed;
    }
    // Who holds it, for the next one that is turned away. The lock does not
    // depend on this: a failed write only leaves the holder unnamed.
    const std::string line =
        program + " " + std::to_string(processId != 0 ? processId : ::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
    }
    Release();
    fd_ = fd;
    folderFd_ = folderFd;
    // A quit closes them from whichever thread quits; the ticket is gone
    // before anyone else touches them again (see Release).
    quitTicket_ = RegisterQuitRelease([this] {
        ::close(fd_);
        if (folderFd_ >= 0) ::close(folderFd_);
        fd_ = -1;
        folderFd_ = -1;
    });
    return Result::Acquired;
}

}  // namespace tavrel
