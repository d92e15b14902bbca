/*
 * Prints a verdict's lines on the stream that the output mode and exit code call for, then hands
 * the code back to the caller.
 */
#include "Report.h"

#include "Console.h"

namespace tavrel::cli {

int Report(const Verdict& verdict, OutputMode mode) {
    if (mode == OutputMode::Events)
        for (const std::string& line : verdict.EventLines) PrintLine(line);
    if (verdict.Code != kExitCompleted)
        PrintError(verdict.Text);
    else if (mode == OutputMode::Auto && !verdict.Text.empty())
        PrintLine(verdict.Text);
    return verdict.Code;
}

}  // namespace tavrel::cli
