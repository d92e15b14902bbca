// A finished file takes its source's modification time and permission bits
// on its .tmp, after its last write and before its final name, so that the
// file never shows under that name with the time of the copy.
#pragma once

#include <optional>
#include <string>

#include "FileLayer.h"

namespace tavrel {

// Sets the source's permission bits and modification time on the .tmp at
// `tmpPath`. Returns a note (a sentence) when they could not be kept, or
// empty text.
std::string KeepSourceTimes(FileLayer& files, const std::string& tmpPath,
                            const std::string& finalPath, const std::optional<FileFacts>& source);

// After a failed rename the .tmp stays for the next Go, which opens it for
// writing: it gets back the permission bits it had (`mode`), so that a
// source that is read-only does not lock the job out of its own .tmp.
void GiveBackTmpMode(FileLayer& files, const std::string& tmpPath, uint32_t mode);

}  // namespace tavrel
