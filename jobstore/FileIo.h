// The job file's disk side: reading it whole, appending whole lines, and
// replacing it atomically. Failures are reported as false; the caller owns
// the error message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace tavrel {

// What one stat tells about a file; equal stamps mean an unchanged file (as
// far as size, nanosecond mtime and identity can tell).
struct FileStamp {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    struct timespec Modified {};
    nlink_t Links = 0;  // 0: the name no longer leads to this file (not compared)

    static FileStamp Of(const struct stat& info);
    bool operator==(const FileStamp& other) const;
};

// The stamp of the file at path; Exists is false when there is none.
FileStamp StampFile(const std::string& path);

enum class ReadResult { Read, Missing, Unreadable };

// Reads the whole regular file. The stamp's size is the number of bytes read,
// so a file that grows meanwhile is seen as changed by the next stamp.
ReadResult ReadWholeFile(const std::string& path, std::string& content, FileStamp& stamp);

// Reads the whole regular file as ReadWholeFile does, handing its bytes to
// take in pieces instead of holding them.
ReadResult ReadFileInPieces(const std::string& path, const std::function<void(std::string_view)>& take,
                            FileStamp& stamp);

// Writes content to a new file in the same folder, syncs it, renames it over
// path (the target of path when it is a symbolic link) and syncs the folder.
// On failure the old file is untouched and no new file is left behind.
bool ReplaceFileAtomically(const std::string& path, std::string_view content, FileStamp& after);

// Syncs a file's folder, so that a new name or a rename in it survives a
// power cut.
bool SyncFolder(const std::string& path);

// Appends to one file through a descriptor kept open while the file at path
// is the same one.
class FileAppender {
public:
    FileAppender() = default;
    ~FileAppender() { Close(); }
    FileAppender(const FileAppender&) = delete;
    FileAppender& operator=(const FileAppender&) = delete;

    // Appends data with one write, creating the file when it is missing.
    // expected is the stamp of the file as last seen (Exists false when it
    // was missing). A short write is cut off again, so the file never holds
    // a part of data. sizeBefore is where data landed.
    bool Append(const std::string& path, const FileStamp& expected, std::string_view data,
                FileStamp& after, off_t& sizeBefore);

    // Flushes the file to the disk, when one is open.
    void Sync();
    // A second descriptor of the open file, to sync it while this one
    // appends; -1 when none is open.
    int Duplicate() const;
    void Close();

private:
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace tavrel
