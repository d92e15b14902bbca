// Go's check of a resumed job's sources against the bytes it already holds.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ResumeCheck.h"
#include "SourceRow.h"

namespace tavrel {

class FileLayer;

// A resumed job's sources must hold the bytes it has already recorded: the
// first source that opens with other bytes is named, or empty text. Sources
// that do not open now are checked by their workers when they do.
// Sources whose bytes matched are added to `compared`.
std::string OtherFileAmongSources(FileLayer& files, const std::vector<SourceRow>& rows,
                                  int64_t jobSize, const RecordedSample& sample,
                                  std::multiset<std::string>& compared);

}  // namespace tavrel
