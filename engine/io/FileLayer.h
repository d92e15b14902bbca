// The few file operations the engine needs, behind one seam: the program uses
// the POSIX layer, tests substitute one that fails, blocks or slows on demand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "TreeOpen.h"

namespace tavrel {

// A worker's read buffer, page-aligned as direct reads like it.
struct ReadBufferDelete {
    void operator()(char* buffer) const;
};
using ReadBuffer = std::unique_ptr<char[], ReadBufferDelete>;

// What lies at a path, without following a symlink there.
enum class PathKind { Missing, RegularFile, Other };

// What tells one file from another, and whether it changed: device and
// inode name the file, the modification time moves when its bytes change.
struct FileFacts {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    int64_t ModifiedNs = 0;  // nanoseconds since the epoch
    // The change time: every write moves it, the program's own included
    // (nanoseconds since the epoch).
    int64_t ChangedNs = 0;
    uint32_t Mode = 0;  // the file's type and permission bits (st_mode)

    bool SameFileAs(const FileFacts& other) const {
        return Device == other.Device && Inode == other.Inode;
    }
};

// A source as the layer opens it: a path as given (a single file the user
// named is opened as given), or a file of a folder run, which is reached
// from its row's folder and never through a link the listing did not allow
// (see TreeOpen.h).
struct SourcePath {
    SourcePath(std::string path, std::optional<TreeSpot> tree = std::nullopt)  // NOLINT: a path as given
        : Path(std::move(path)), Tree(std::move(tree)) {}
    SourcePath(const char* path) : Path(path) {}  // NOLINT: a path as given
    std::string Path;  // the whole path, as shown and saved
    std::optional<TreeSpot> Tree;
};

// CutTo's answer for a file that is already shorter than the size asked.
inline constexpr int kFileTooShort = -1;

class FileLayer {
public:
    virtual ~FileLayer() = default;

    // Opens an existing regular file for reading (never blocks, even on a
    // FIFO) and gives its size. -1 when it does not open, is not a regular
    // file or its size cannot be read.
    virtual int OpenSource(const SourcePath& source, int64_t& size) = 0;
    // Reads exactly `length` bytes at `offset`; false when the file ends or
    // errors before that.
    virtual bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) = 0;
    // After a failed ReadAt of `fd`: where its read stopped when a read came
    // back short with no error (the file ended there, whatever its size
    // says); -1 for any other failure. Asked once per failed read.
    virtual int64_t ShortStop(int fd);
    virtual void CloseSource(int fd) = 0;
    // Whether the open file is the file at `path` (one device and inode).
    virtual bool SameFile(int fd, const std::string& path) = 0;
    // `bytes` of page-aligned memory; null when there is not that much.
    virtual ReadBuffer NewReadBuffer(int32_t bytes);
    // Whether the folder is on a network file system (see TargetErrors.h).
    virtual bool NetworkFolder(const std::string& folder);

    // The target calls give 0 (or a descriptor) on success, else the errno
    // value that tells a passing failure from one no retry can mend.
    //
    // Opens the temporary target read-write, creating it if missing, never
    // truncating it and never following a symlink at its name: the
    // descriptor, or minus the errno value.
    virtual int OpenTarget(const std::string& path) = 0;
    // Writes all `length` bytes at `offset`; a write that writes nothing is
    // ENOSPC.
    virtual int WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) = 0;
    // Data on disk before the block is recorded.
    virtual int SyncTarget(int fd) = 0;
    // A failed close counts as a failed write.
    virtual int CloseTarget(int fd) = 0;
    // As OpenTarget, but a missing file stays missing (ENOENT).
    virtual int OpenExistingTarget(const std::string& path) = 0;

    // The facts of an open file, or of the file at a path (following a
    // symlink there): 0 or an errno value.
    virtual int FactsOf(int fd, FileFacts& facts) = 0;
    virtual int FactsAt(const std::string& path, FileFacts& facts) = 0;
    // The facts of the source as its server has them now, past the caches
    // of a network mount: the file is opened anew (sshfs fetches its
    // attributes at every open) and its attributes asked with a forced
    // refresh. 0 or an errno value.
    virtual int FreshFactsAt(const SourcePath& source, FileFacts& facts);
    // Whether the file at `path` lives on a kernel file system (/proc,
    // /sys and the like), whose sizes say nothing of what a read returns.
    virtual bool OnKernelFileSystem(const std::string& path);
    // Whether the open file lives on a FUSE mount (one request to its daemon).
    virtual bool OnFuse(int fd) = 0;

    virtual PathKind KindOf(const std::string& path) = 0;
    // Size of the file at `path`; -1 when it does not exist or cannot be read.
    virtual int64_t FileSize(const std::string& path) = 0;
    // Cuts the file down to `size` and syncs it; never lengthens it. 0, an
    // errno value, or kFileTooShort with the size found in `found`.
    virtual int CutTo(const std::string& path, int64_t size, int64_t& found) = 0;
    // Renames without ever replacing a file; 0 or an errno value (EEXIST when
    // `to` is taken).
    virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
    // Gives the regular file at `path` (never through a symlink) the
    // permission bits of `mode` and, when given, that modification time
    // (see KeepTimes.h), synced. 0 or an errno value.
    virtual int SetModeAndTimeAt(const std::string& path, uint32_t mode,
                                 std::optional<int64_t> modifiedNs);
};

// The real thing.
class PosixFileLayer : public FileLayer {
public:
    int OpenSource(const SourcePath& source, int64_t& size) override;
    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override;
    int64_t ShortStop(int fd) override;
    void CloseSource(int fd) override;
    bool SameFile(int fd, const std::string& path) override;
    int OpenTarget(const std::string& path) override;
    int WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) override;
    int SyncTarget(int fd) override;
    int CloseTarget(int fd) override;
    int OpenExistingTarget(const std::string& path) override;
    int FactsOf(int fd, FileFacts& facts) override;
    int FactsAt(const std::string& path, FileFacts& facts) override;
    int FreshFactsAt(const SourcePath& source, FileFacts& facts) override;
    bool OnFuse(int fd) override;
    PathKind KindOf(const std::string& path) override;
    int64_t FileSize(const std::string& path) override;
    int CutTo(const std::string& path, int64_t size, int64_t& found) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;

private:
    std::mutex shortStopsLock_;  // guards shortStops_ only
    std::map<int, int64_t> shortStops_;

protected:
    // One pread of a source; every read of a block goes through it.
    virtual ssize_t ReadSource(int fd, void* buffer, size_t count, off_t offset);
    // renameat2 with RENAME_NOREPLACE: 0 or an errno value. File systems that
    // do not know the flag refuse it with EINVAL.
    virtual int RenameWithoutReplace(const std::string& from, const std::string& to);
};

// Opens a source for reading with `flags` (O_CLOEXEC added): as given, or
// below its row's folder. The descriptor, or -1 with errno set.
int OpenSourceFile(const SourcePath& source, int flags);

// The layer used when a run state names none.
FileLayer& DefaultFileLayer();

}  // namespace tavrel
