// One program per data folder: two would choose the same job number and
// write the same temporary file.
#pragma once

#include <string>

namespace tavrel {

class DataFolderLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Takes an advisory lock on "<folder>/tavrel.lock", held until this object
    // dies (or the process ends, however it ends). `error` receives the
    // reason when the result is Failed.
    Result Acquire(const std::string& folder, std::string& error);

private:
    int fd_ = -1;
};

}  // namespace tavrel
