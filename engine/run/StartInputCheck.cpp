#include "StartInputCheck.h"

#include "PathParts.h"
#include "StartRun.h"

namespace tavrel {

std::string InputProblem(const StartInput& input) {
    if (!BlockSizeUsable(input.BlockSizeSetting))
        return "The read block size must be between " + std::to_string(kMinBlockSizeKb) + " and " +
               std::to_string(kMaxBlockSizeKb) + " KBytes.";
    if (input.PauseSetting < 0) return "The pause after a read error must not be negative.";
    // A folder run's file lands in the folder's own tree: its name needs only
    // to be a name (the folder's plan refused the rest).
    if (!input.TargetFolder.empty()) {
        for (const SourceRow& row : input.Rows)
            if (std::string problem = FolderFileProblem(row.Path); !problem.empty())
                return problem;
        return {};
    }
    for (size_t i = 0; i < input.Rows.size(); ++i) {
        std::string problem =
            StoredPathProblem(input.Rows[i].Path, "The path of source " + std::to_string(i + 1));
        if (!problem.empty()) return problem;
    }
    return TargetNameProblem(FileNamePart(input.Rows.front().Path));
}

}  // namespace tavrel
