// The few file operations the engine needs, behind one seam: the program uses
// the POSIX layer, tests substitute one that fails, blocks or slows on demand.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

class FileLayer {
public:
    virtual ~FileLayer() = default;

    // Opens an existing regular file for reading (never blocks, even on a
    // FIFO) and gives its size. -1 when it does not open, is not a regular
    // file or its size cannot be read.
    virtual int OpenSource(const std::string& path, int64_t& size) = 0;
    // Reads exactly `length` bytes at `offset`; false when the file ends or
    // errors before that.
    virtual bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) = 0;
    virtual void CloseSource(int fd) = 0;

    // Opens the temporary target read-write, creating it if missing, never
    // truncating it and never following a symlink at its name. -1 on failure.
    virtual int OpenTarget(const std::string& path) = 0;
    // Writes all `length` bytes at `offset`; false on an error or a zero count.
    virtual bool WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) = 0;
    // Data on disk before the block is recorded.
    virtual bool SyncTarget(int fd) = 0;
    // A failed close counts as a failed write.
    virtual bool CloseTarget(int fd) = 0;

    // Size of the file at `path`; -1 when it does not exist or cannot be read.
    virtual int64_t FileSize(const std::string& path) = 0;
    // Cuts (or extends) the file to `size`; 0 or an errno value.
    virtual int Truncate(const std::string& path, int64_t size) = 0;
    // Renames without ever replacing a file; 0 or an errno value (EEXIST when
    // `to` is taken).
    virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
};

// The real thing.
class PosixFileLayer : public FileLayer {
public:
    int OpenSource(const std::string& path, int64_t& size) override;
    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override;
    void CloseSource(int fd) override;
    int OpenTarget(const std::string& path) override;
    bool WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) override;
    bool SyncTarget(int fd) override;
    bool CloseTarget(int fd) override;
    int64_t FileSize(const std::string& path) override;
    int Truncate(const std::string& path, int64_t size) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;
};

// The layer used when a run state names none.
FileLayer& DefaultFileLayer();

}  // namespace tavrel
