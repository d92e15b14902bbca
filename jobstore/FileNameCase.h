// Whether a data folder tells file names apart by case. On NTFS and exFAT
// drives (and folders made to ignore case) "disk.img" and "DISK.IMG" are one
// file, so two jobs for them would share one .tmp.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

class FileNames {
public:
    // Names compared byte for byte, as on most Linux file systems.
    FileNames() = default;

    // Asks the folder itself: whether a name of the folder, with its case
    // changed, leads to the same file. Uses the lock file or the job file
    // when one exists, else a probe file that it removes again; a folder
    // that cannot tell (none exists, none can be made) counts as one that
    // tells case apart.
    static FileNames In(const std::string& folder);

    bool IgnoresCase() const { return ignoresCase_; }

    // Whether two file names name one file in the folder.
    bool Same(std::string_view a, std::string_view b) const;

private:
    explicit FileNames(bool ignoresCase) : ignoresCase_(ignoresCase) {}
    bool ignoresCase_ = false;
};

// The name with every letter in Unicode simple case folding (one character
// for one, as NTFS and exFAT compare names). Bytes that are not valid UTF-8
// stay as they are.
std::string FoldFileName(std::string_view name);

}  // namespace tavrel
