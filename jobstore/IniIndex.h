// What a job file's text says, by folded section and key name, found in
// O(1). Built in one pass over the text (which need not be held: it can be
// fed in pieces) and kept in step with lines appended to it, so that a
// record costs no re-parse. The text itself is not kept: block records take
// a bit each (IniRecords.h), other keys their name and value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "IniRecords.h"

namespace tavrel {

// Offsets of a key's trimmed value in a text.
struct IniValueRef {
    size_t Begin = 0;
    size_t End = 0;
};

// A UTF-8 byte-order mark belongs to no line.
size_t IniTextStart(std::string_view text);

// "\r\n" when the text's first line ends so, "\n" otherwise.
std::string_view IniLineEnd(std::string_view text);

// The keys of one section; the first line of a key wins.
class IniSection {
public:
    // A key line's trimmed name (as written) and trimmed value.
    void Add(std::string_view keyName, std::string_view value);

    // The value of a key by folded name; a record held in the grid is
    // spelled into scratch.
    std::optional<std::string_view> Find(std::string_view foldedKey, std::string& scratch) const;

    bool Empty() const { return keys_.empty() && aside_.empty() && grid_.Empty(); }
    size_t KeyCount() const { return keys_.size() + aside_.size() + grid_.Count(); }

    // Calls record(offset, length) for every block record held in the grid
    // (ascending offset), and other(foldedKey, value) for every other key
    // (in no particular order).
    template <typename Record, typename Other>
    void Visit(Record&& record, Other&& other) const {
        for (const auto& [name, value] : keys_) other(std::string_view(name), std::string_view(value));
        std::string name;
        for (const auto& [offset, value] : aside_) {
            name = RecordName(offset);
            other(std::string_view(name), std::string_view(value));
        }
        const int32_t length = grid_.Stride();
        grid_.ForEach([&](int64_t offset) { record(offset, length); });
    }

    static std::string RecordName(int64_t offset);

private:
    // Before a section holds enough records to tell, a longer one (the last
    // block of a file is shorter) may still set the grid's length.
    static constexpr size_t kSettledRecords = 16;

    std::unordered_map<std::string, std::string> keys_;  // by folded name: all but records
    std::unordered_map<int64_t, std::string> aside_;     // records the grid does not fit
    IniRecordGrid grid_;
};

class IniIndex {
public:
    // The whole text at once.
    void Build(std::string_view text);

    // The text in pieces: Begin, Feed as often as needed, End.
    void Begin();
    void Feed(std::string_view bytes);
    void End();

    // Indexes whole lines appended to the text: the text before them ends
    // with "\n", or they begin with a line end.
    void IndexAppended(std::string_view lines);

    // The first section of that folded name, or nullptr.
    const IniSection* Find(const std::string& foldedSection) const;

    // Folded names of the sections holding at least one key, sorted.
    std::vector<std::string> SectionsWithKeys() const;

    // How many key lines stand under later copies of the section: no read
    // sees them (the first copy wins), and an edit of the section drops them.
    size_t ShadowedKeys(const std::string& foldedSection) const;

    // Whether a line appended to the text lands in that section: its first
    // header is the last header of the text.
    bool IsLast(const std::string& foldedSection) const {
        return current_ != nullptr && lastHeader_ == foldedSection;
    }

    // What the text's bytes say about appending to it.
    uint64_t Size() const { return size_; }
    // IniLineEnd of the text.
    std::string_view LineEnd() const { return crlf_ ? "\r\n" : "\n"; }
    bool EndsWithLineEnd() const { return lastByte_ == '\n'; }
    // IniSectionSeparator of the text.
    std::string SectionSeparator() const;

private:
    void IndexLine(std::string_view line);

    std::unordered_map<std::string, IniSection> sections_;
    IniSection* current_ = nullptr;  // section taking keys; nullptr before any header or in a copy
    size_t* shadowing_ = nullptr;    // in a later copy: its section's count of shadowed keys
    std::unordered_map<std::string, size_t> shadowed_;  // by folded section name
    std::string lastHeader_;

    std::string partial_;  // a line fed in part
    uint64_t size_ = 0;
    bool firstLine_ = true;      // the next line indexed is the text's first
    bool bom_ = false;           // the text begins with a byte-order mark
    bool sawNewline_ = false;
    bool crlf_ = false;          // the first line ends with "\r\n"
    char lastByte_ = 0;
    bool lastLineBlank_ = true;  // the last line (without its line end) holds only blanks
};

}  // namespace tavrel
