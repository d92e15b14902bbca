// Whole lines to stdout and stderr, from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::cli {

// Writes `text` to stdout as it is and flushes; one writer at a time.
void WriteOut(std::string_view text);
// A line to stdout.
void PrintLine(std::string_view line);
// "tavrel-copy: <line>" to stderr.
void PrintError(std::string_view line);

// A path or name for a person's screen: control bytes (an escape sequence in
// a file name) are shown as "?".
std::string Printable(std::string_view text);

}  // namespace tavrel::cli
