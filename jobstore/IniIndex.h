// Where every section and key of a job file's text lies, found by folded
// name in O(1). Built once per text and kept in step with lines appended to
// it, so that a record costs no re-parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel {

// Offsets of a key's trimmed value in the text.
struct IniValueRef {
    size_t Begin = 0;
    size_t End = 0;
};

struct IniSection {
    std::unordered_map<std::string, IniValueRef> Keys;  // folded name; the first line wins
};

// A UTF-8 byte-order mark belongs to no line.
size_t IniTextStart(std::string_view text);

// "\r\n" when the text's first line ends so, "\n" otherwise.
std::string_view IniLineEnd(std::string_view text);

class IniIndex {
public:
    void Build(std::string_view text);

    // Indexes the lines of text[from, end): from must be where the indexed
    // text ended, and the text before it must end with "\n" or be empty.
    void IndexAppended(std::string_view text, size_t from);

    // The first section of that folded name, or nullptr.
    const IniSection* Find(const std::string& foldedSection) const;

    // Folded names of the sections holding at least one key, sorted.
    std::vector<std::string> SectionsWithKeys() const;

    // Whether a line appended to the text lands in that section: its first
    // header is the last header of the text.
    bool IsLast(const std::string& foldedSection) const {
        return current_ != nullptr && lastHeader_ == foldedSection;
    }

private:
    void IndexLines(std::string_view text, size_t from);

    std::unordered_map<std::string, IniSection> sections_;
    IniSection* current_ = nullptr;  // section taking keys; nullptr before any header or in a copy
    std::string lastHeader_;
};

}  // namespace tavrel
