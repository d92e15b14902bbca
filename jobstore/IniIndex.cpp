#include "IniIndex.h"

#include <algorithm>

#include "IniText.h"

namespace tavrel {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}

size_t IniTextStart(std::string_view text) {
    return text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
}

std::string_view IniLineEnd(std::string_view text) {
    const size_t newline = text.find('\n');
    if (newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r')
        return "\r\n";
    return "\n";
}

void IniIndex::Build(std::string_view text) {
    sections_.clear();
    current_ = nullptr;
    lastHeader_.clear();
    IndexLines(text, IniTextStart(text));
}

void IniIndex::IndexAppended(std::string_view text, size_t from) {
    IndexLines(text, from);
}

const IniSection* IniIndex::Find(const std::string& foldedSection) const {
    const auto found = sections_.find(foldedSection);
    return found == sections_.end() ? nullptr : &found->second;
}

std::vector<std::string> IniIndex::SectionsWithKeys() const {
    std::vector<std::string> names;
    for (const auto& [name, section] : sections_) {
        if (!section.Keys.empty()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void IniIndex::IndexLines(std::string_view text, size_t from) {
    size_t lineBegin = from;
    while (lineBegin < text.size()) {
        size_t lineEnd = text.find('\n', lineBegin);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        const std::string_view line = text.substr(lineBegin, lineEnd - lineBegin);
        const IniLine parsed = ParseIniLine(line);
        if (parsed.Kind == IniLineKind::Header) {
            lastHeader_ =
                FoldIniName(line.substr(parsed.NameBegin, parsed.NameEnd - parsed.NameBegin));
            const auto [section, inserted] = sections_.try_emplace(lastHeader_);
            // Keys under a later copy of a section are shadowed by the first copy.
            current_ = inserted ? &section->second : nullptr;
        } else if (parsed.Kind == IniLineKind::Key && current_ != nullptr) {
            current_->Keys.try_emplace(
                FoldIniName(line.substr(parsed.NameBegin, parsed.NameEnd - parsed.NameBegin)),
                IniValueRef{lineBegin + parsed.ValueBegin, lineBegin + parsed.ValueEnd});
        }
        lineBegin = lineEnd + 1;
    }
}

}  // namespace tavrel
