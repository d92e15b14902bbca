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

// A holder writes "<program> <pid>\n" once it has the lock, and when that
// process is not the one that holds the lock, a second line
// "held-by <pid>\n" for the one that does.
constexpr size_t kMaxHolderLine = 256;
constexpr std::string_view kHeldBy = "held-by ";

std::string ReadHolderText(int fd) {
    char buffer[2 * kMaxHolderLine];
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return {};
    return std::string(buffer, static_cast<size_t>(count));
}

// The process id that `digits` names, or 0.
pid_t PidOf(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return 0;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool Exists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// The lock's real holder from the second line, or 0.
pid_t HeldBy(const std::string& text) {
    const size_t first = text.find('\n');
    if (first == std::string::npos) return 0;
    const size_t start = first + 1;
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return 0;
    const std::string_view line(text.data() + start, end - start);
    if (line.substr(0, kHeldBy.size()) != kHeldBy) return 0;
    return PidOf(line.substr(kHeldBy.size()));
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
    if (PidOf(pid) == 0 || !Exists(PidOf(pid))) return {};
    return program + ", process " + pid;
}

// As DescribeHolder, for the whole text: the process named on the first line
// may be gone (a tavrel-copy killed with SIGKILL) while the program it
// started still holds the lock, stuck on its way out in a read on a hung
// share.
std::string DescribeHolderText(const std::string& text) {
    const size_t end = text.find('\n');
    if (end == std::string::npos) return {};
    const std::string line = text.substr(0, end);
    if (std::string named = DescribeHolder(line); !named.empty()) return named;
    const pid_t holder = HeldBy(text);
    const size_t space = line.rfind(' ');
    if (!Exists(holder) || space == std::string::npos || space == 0 ||
        PidOf(std::string_view(line).substr(space + 1)) == 0)
        return {};
    const std::string program = line.substr(0, space);
    for (char c : program)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    return "process " + std::to_string(holder) + ", the program of " + program + " process " +
           line.substr(space + 1) +
           ", which was killed; it is stuck in a call on a share that does not answer and "
           "lets go when that call returns or that share is unmounted (fusermount -u -z)";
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
        holder = DescribeHolderText(ReadHolderText(fd));
    }
    ::close(fd);
    return holder;
}

// Whether the lock file names a process that no longer exists.
bool HolderIsGone(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string text = ReadHolderText(fd);
    ::close(fd);
    const size_t end = text.find('\n');
    if (end == std::string::npos) return false;
    const std::string line = text.substr(0, end);
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) return false;
    const pid_t pid = PidOf(std::string_view(line).substr(space + 1));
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
    std::string line =
        program + " " + std::to_string(processId != 0 ? processId : ::getpid()) + "\n";
    if (processId != 0 && processId != ::getpid())
        line += std::string(kHeldBy) + std::to_string(::getpid()) + "\n";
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
