/*
 * Reads a regular file, appends to it or replaces it atomically, and on each success hands back a
 * stamp of the file as it then stood. The caller keeps that stamp and compares it with a later one
 * to notice a change. Append also takes it as the expected state, and its device and inode decide
 * whether the descriptor kept open still belongs to the file. A replacement brings a new inode, so
 * the first append after one opens the path again.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tavrel {

FileStamp FileStamp::Of(const struct stat& info) {
    FileStamp stamp;
    stamp.Exists = true;
    stamp.Device = info.st_dev;
    stamp.Inode = info.st_ino;
    stamp.Size = info.st_size;
    stamp.Modified = info.st_mtim;
    stamp.Links = info.st_nlink;
    return stamp;
}

// Two stamps of absent files are equal whatever their other fields hold. Links stays out, since
// another hard link leaves the content as it was.
bool FileStamp::operator==(const FileStamp& other) const {
    if (Exists != other.Exists) return false;
    if (!Exists) return true;
    return Device == other.Device && Inode == other.Inode && Size == other.Size &&
           Modified.tv_sec == other.Modified.tv_sec && Modified.tv_nsec == other.Modified.tv_nsec;
}

// Follows a symbolic link, so the stamp is the target's.
FileStamp StampFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return FileStamp::Of(info);
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now, reporting a failed close.
    bool Close() {
        // Forgets the number before closing, so that the destructor cannot close it a second time,
        // when another open may already have been given it.
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// Goes on after a short write: of 10 bytes with 4 written, the next round writes the other 6.
// Empty data succeeds without a write.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a rewrite must replace: a symbolic link keeps pointing at it.
std::string ResolveTarget(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    // With a null buffer realpath allocates the result itself, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

ReadResult ReadWholeFile(const std::string& path, std::string& content, FileStamp& stamp) {
    content.clear();
    struct stat info {};
    // Only a hint for the reservation, with some room for growth; ReadFileInPieces checks the file
    // it really opens.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        content.reserve(static_cast<size_t>(info.st_size) + 4096);
    const ReadResult result =
        ReadFileInPieces(path, [&](std::string_view piece) { content.append(piece); }, stamp);
    // A read can fail after some pieces were appended, and half a file must not pass for a whole
    // one.
    if (result != ReadResult::Read) content.clear();
    return result;
}

ReadResult ReadFileInPieces(const std::string& path, const std::function<void(std::string_view)>& take,
                            FileStamp& stamp) {
    // Non-blocking, so that a FIFO under the name cannot hang the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Unreadable;
    Descriptor file(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::Unreadable;
    std::vector<char> buffer(size_t{1} << 20);
    off_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ReadResult::Unreadable;
        if (got == 0) break;
        // The view points into the buffer that the next read overwrites, so take must copy what it
        // keeps. A piece can end anywhere, even in the middle of a line.
        take(std::string_view(buffer.data(), static_cast<size_t>(got)));
        total += got;
    }
    // The times are from before the first read. If 20 bytes are added to a file of 100 during the
    // reading, the stamp says 120 with the old mtime, and the next stamp differs.
    stamp = FileStamp::Of(info);
    stamp.Size = total;
    return ReadResult::Read;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content, FileStamp& after) {
    const std::string target = ResolveTarget(path);
    const std::string folder = FolderOf(target);
    // The temporary file sits beside the target because a rename cannot cross file systems. For
    // "/data/a.ini" the template is "/data/.a.ini.XXXXXX", and mkostemp fills in the last six
    // characters in place.
    std::string tempPath = folder + "/." + NameOf(target) + ".XXXXXX";
    const int fd = mkostemp(tempPath.data(), O_CLOEXEC);
    if (fd < 0) return false;
    Descriptor temp(fd);

    struct stat old {};
    // mkostemp creates the file with mode 0600, so the old mode is carried over. The owner goes
    // first, since changing it can clear the set-user-ID and set-group-ID bits.
    if (stat(target.c_str(), &old) == 0) {
        // Keeps the owner too when we run as root; otherwise this fails harmlessly.
        [[maybe_unused]] const int chowned = fchown(fd, old.st_uid, old.st_gid);
        fchmod(fd, old.st_mode & 07777);
    }
    struct stat written {};
    // The order matters: the bytes are on the disk before the rename makes them visible, and any
    // failing step stops the chain while the old file still has its name.
    const bool ok = WriteAll(fd, content) && fsync(fd) == 0 && fstat(fd, &written) == 0 &&
                    temp.Close() && rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tempPath.c_str());
        return false;
    }
    // Taken before the rename, yet still right after it: a rename keeps the inode, size and mtime.
    after = FileStamp::Of(written);

    // The rename itself must survive a power cut, not only the new bytes.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return true;
}

bool FileAppender::Append(const std::string& path, const FileStamp& expected, std::string_view data,
                          FileStamp& after, off_t& sizeBefore) {
    // The path now leads to another file or to none, and writing on through the old descriptor
    // would add to a file that the name no longer reaches.
    if (fd_ >= 0 && (!expected.Exists || expected.Device != device_ || expected.Inode != inode_)) {
        Close();
    }
    if (fd_ < 0) {
        const int fd =
            open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) return false;
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            return false;
        }
        fd_ = fd;
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }

    ssize_t written;
    do {
        written = write(fd_, data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    struct stat info {};
    const bool stamped = fstat(fd_, &info) == 0;
    if (written >= 0 && static_cast<size_t>(written) == data.size() && stamped) {
        after = FileStamp::Of(info);
        // With O_APPEND the data lands at the end: a size of 150 after writing 50 bytes gives 100.
        sizeBefore = info.st_size - static_cast<off_t>(written);
        return true;
    }
    // A part of a line could read as a wrong value: take it back.
    if (written > 0 && stamped) {
        // Should this fail too, the caller re-reads the file and goes on from what it holds.
        [[maybe_unused]] const int cut = ftruncate(fd_, info.st_size - static_cast<off_t>(written));
    }
    // Makes the next Append open the path afresh.
    Close();
    return false;
}

void FileAppender::Sync() {
    if (fd_ >= 0) fsync(fd_);
}

// The caller owns the copy and must close it; it stays usable after Close.
int FileAppender::Duplicate() const {
    return fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
}

// Takes the path of the file, not of its folder.
bool SyncFolder(const std::string& path) {
    const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

void FileAppender::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace tavrel
