/*
 * Splits a line of the job file into trimmed offsets and decides which names and values may be
 * written as one. The parser tries a header first, then a key, and leaves the rest as Other. The
 * writable checks mirror those steps, refusing text that the parser would cut short or could take
 * for another kind of line.
 */
#include "IniText.h"

namespace tavrel {

std::string_view TrimIniBlanks(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsIniBlank(text[begin])) ++begin;
    while (end > begin && IsIniBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string FoldIniName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

namespace {

// Offsets of the trimmed part of line[begin, end).
void TrimRange(std::string_view line, size_t& begin, size_t& end) {
    while (begin < end && IsIniBlank(line[begin])) ++begin;
    while (end > begin && IsIniBlank(line[end - 1])) --end;
}

}  // namespace

IniLine ParseIniLine(std::string_view line) {
    IniLine result;
    size_t first = 0;
    while (first < line.size() && IsIniBlank(line[first])) ++first;
    if (first == line.size() || line[first] == ';') return result;

    if (line[first] == '[') {
        const size_t close = line.find(']', first + 1);
        // Without a closing bracket the line can still be a key: "[a=1" gives the name "[a".
        if (close != std::string_view::npos) {
            result.Kind = IniLineKind::Header;
            result.NameBegin = first + 1;
            result.NameEnd = close;
            TrimRange(line, result.NameBegin, result.NameEnd);
            return result;
        }
    }

    // The first equals sign splits, so "a=b=c" is key a with value "b=c"; names must not hold one,
    // values may.
    const size_t equals = line.find('=', first);
    if (equals == std::string_view::npos) return result;
    size_t nameBegin = first;
    size_t nameEnd = equals;
    TrimRange(line, nameBegin, nameEnd);
    if (nameBegin == nameEnd) return result;
    result.Kind = IniLineKind::Key;
    result.NameBegin = nameBegin;
    result.NameEnd = nameEnd;
    result.ValueBegin = equals + 1;
    result.ValueEnd = line.size();
    TrimRange(line, result.ValueBegin, result.ValueEnd);
    return result;
}

namespace {

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// A "]" would end the header early: "a]b" would read back as "a".
bool IsWritableSectionName(std::string_view name) {
    return !HasLineBreak(name) && name.find(']') == std::string_view::npos;
}

// A leading ";" would make the line a comment, and a leading "[" a header if a "]" follows
// anywhere in it.
bool IsWritableKeyName(std::string_view name) {
    return !name.empty() && !HasLineBreak(name) && name.find('=') == std::string_view::npos &&
           name.front() != ';' && name.front() != '[' && !IsIniBlank(name.front()) &&
           !IsIniBlank(name.back());
}

bool IsWritableValue(std::string_view value) {
    return !HasLineBreak(value);
}

}  // namespace tavrel
