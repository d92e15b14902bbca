/*
 * Copies a source's mode and modification time to the .tmp through FileLayer, and words a failure
 * as a sentence that names the final path.
 */
#include "KeepSourceTimes.h"

#include <cstring>

namespace tavrel {

std::string KeepSourceTimes(FileLayer& files, const std::string& tmpPath,
                            const std::string& finalPath, const std::optional<FileFacts>& source) {
    if (!source)
        return "No source gave a modification time for \"" + finalPath +
               "\": it has the time of the copy.";
    const int err = files.SetModeAndTimeAt(tmpPath, source->Mode, source->ModifiedNs);
    if (err == 0) return {};
    return "The modification time and permissions of the source could not be kept on \"" +
           finalPath + "\": " + std::strerror(err) + ".";
}

void GiveBackTmpMode(FileLayer& files, const std::string& tmpPath, uint32_t mode) {
    // No time is passed, so this call asks for the permission bits alone.
    files.SetModeAndTimeAt(tmpPath, mode, std::nullopt);
}

}  // namespace tavrel
