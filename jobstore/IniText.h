// The line grammar of the job file, shared by the parser, the editor and the
// writer so that a line the store writes always reads back the same way.
//
// A line ends at "\n"; a "\r" before it belongs to the line end. Blanks
// (space, tab, "\v", "\f", "\r") around names and values are not part of
// them, as with the Windows profile functions. Values are not unquoted:
// quotes are ordinary characters, so any value the store writes reads back
// as written, apart from blanks at its ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

inline bool IsIniBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimIniBlanks(std::string_view text);

// ASCII letters folded to lower case; every other byte as it is.
std::string FoldIniName(std::string_view name);

enum class IniLineKind { Header, Key, Other };

// One line of text, without its "\n". Name and value are offsets into the
// line, already trimmed of blanks.
struct IniLine {
    IniLineKind Kind = IniLineKind::Other;
    size_t NameBegin = 0;
    size_t NameEnd = 0;
    size_t ValueBegin = 0;  // Key only
    size_t ValueEnd = 0;
};

// "[name]" (text after "]" ignored) is a header; "name=value" with a
// non-empty name is a key; blank lines, ";" comments and anything else
// are Other.
IniLine ParseIniLine(std::string_view line);

// Whether a name or value can be written so that it reads back unchanged
// (after trimming).
bool IsWritableSectionName(std::string_view name);
bool IsWritableKeyName(std::string_view name);
bool IsWritableValue(std::string_view value);

}  // namespace tavrel
