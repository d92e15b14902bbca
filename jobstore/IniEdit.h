// Whole-text edits of a job file, for the changes that cannot be appended.
// Each returns the new text; every line it does not have to change is kept
// byte for byte, with its own line end.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "IniIndex.h"

namespace tavrel {

// Where the value of a key lies in the text, as IniIndex finds it: in the
// first copy of the section, on the first line of the key.
std::optional<IniValueRef> FindIniValue(std::string_view text, const std::string& foldedSection,
                                        const std::string& foldedKey);

// The text with value replaced by newValue; the rest of its line stays.
std::string ReplaceIniValue(std::string_view text, IniValueRef value, std::string_view newValue);

// The text without any copy of the section: headers, keys and blank lines
// under them go, comments and other lines stay where they were.
std::string EraseIniSection(std::string_view text, const std::string& foldedSection);

// The text without the key lines of the section (every copy of it) for which
// drop(folded key name, trimmed value) holds; every other line stays.
std::string EraseIniKeys(std::string_view text, const std::string& foldedSection,
                         const std::function<bool(const std::string&, std::string_view)>& drop);

// EraseIniSection (without drop) or EraseIniKeys (with it) over a text fed in
// pieces, so that a file of a million records is never held whole: Feed the
// text, then Finish gives the text kept.
class IniLineEraser {
public:
    using Drop = std::function<bool(const std::string&, std::string_view)>;
    IniLineEraser(std::string foldedSection, Drop drop);
    void Feed(std::string_view piece);
    std::string Finish();

private:
    void Line(std::string_view whole);  // with its "\n", if any

    std::string section_;
    Drop drop_;
    std::string kept_;
    std::string partial_;
    bool firstLine_ = true;
    bool inSection_ = false;
};

// The text with the section's first copy moved to the end of the text (later
// copies go as with EraseIniSection) and keyLine added as its last line. A
// section that does not exist is started at the end under header.
std::string MoveIniSectionToEnd(std::string_view text, const std::string& foldedSection,
                                std::string_view header, std::string_view keyLine);

// What to write before the lines of a new section appended to text: a line
// end when the last line has none, then a blank line to set it apart.
std::string IniSectionSeparator(std::string_view text);

}  // namespace tavrel
