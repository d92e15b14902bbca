// Files of the kernel's own file systems (/proc, /sys and the like) claim a
// size that has nothing to do with what a read returns: a file of 4096 bytes
// gives 23 and then ends. No run could ever finish one, so Go refuses them.
#pragma once

#include <string>
#include <vector>

#include "SourceRow.h"

namespace tavrel {

class FileLayer;

// The sentence that refuses the first such source, or empty text.
std::string KernelFileProblem(FileLayer& files, const std::vector<SourceRow>& rows);

}  // namespace tavrel
