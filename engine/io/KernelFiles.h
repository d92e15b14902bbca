// Files of the kernel's own file systems (/proc, /sys and the like) claim a
// size that has nothing to do with what a read returns: a file of 4096 bytes
// gives 23 and then ends. No run could ever finish one, so Go refuses them.
#pragma once

#include <string>

namespace tavrel {

// The sentence that refuses such a source; `source` names it
// ("Source 2 \"/proc/cpuinfo\"").
std::string KernelFileText(const std::string& source);

}  // namespace tavrel
