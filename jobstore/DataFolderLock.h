// One program per data folder: two would choose the same job number and
// write the same temporary file. The window and tavrel-copy take the same
// lock, and each names the holder when it is turned away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavrel {

class DataFolderLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Takes an advisory lock on the folder (where its file system can lock a
    // folder) and on "<folder>/tavrel.lock", held until this object
    // dies (or the process ends, however it ends), and records `program` and
    // this process's id in the file. `message` receives the reason when the
    // result is Failed, and the holder ("tavrel-copy, process 1234") when it
    // is HeldElsewhere: empty text when the holder did not say who it is.
    // While held, a quit (ReleaseForQuit) lets go of it too. `processId`
    // names another process than this one (0: this one), the one its caller
    // started and may kill. A holder that is named but gone (killed a moment
    // ago, its program still ending) is waited for a few seconds.
    Result Acquire(const std::string& folder, const std::string& program, std::string& message,
                   pid_t processId = 0);

    // Lets go of the lock now: another program can take the folder at once.
    // Closes only the lock's own descriptors, so it works while other
    // threads of this process are stuck in reads elsewhere.
    void Release();

private:
    Result TryAcquire(const std::string& folder, const std::string& program, std::string& message,
                      pid_t processId);

    int fd_ = -1;        // the lock file
    int folderFd_ = -1;  // the folder; -1 where it cannot be locked
    uint64_t quitTicket_ = 0;
};

}  // namespace tavrel
