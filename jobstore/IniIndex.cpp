/*
 * Turns INI text into lookup tables in one pass and keeps them true as lines are appended. Feed
 * cuts the bytes into lines, IndexLine tracks which section the lines belong to, and
 * IniSection::Add stores each key either by name or as a block record. Begin must come before the
 * first Feed and End after the last, since a line without a line end is indexed only by End.
 * IndexAppended then carries on from the state left there: the open section, the last byte and
 * whether the last line was blank.
 */
#include "IniIndex.h"

#include <algorithm>
#include <charconv>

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
    // Only the first "\n" decides, so a text with mixed line ends is taken to be as its first line
    // is. The check for newline > 0 keeps a text that begins with "\n" from being read before its
    // start.
    if (newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r')
        return "\r\n";
    return "\n";
}

std::string IniSection::RecordName(int64_t offset) {
    char text[32] = "ofs_";
    const auto [end, ec] = std::to_chars(text + 4, text + sizeof text, offset);
    (void)ec;  // 32 characters always hold the prefix and an int64
    return std::string(text, end);
}

void IniSection::Add(std::string_view keyName, std::string_view value) {
    const auto offset = CanonicalRecordOffset(keyName);
    if (!offset) {
        std::string folded = FoldIniName(keyName);
        // A key seen before is left alone, so the first line wins here as it does for records
        // below.
        if (keys_.find(folded) == keys_.end()) keys_.emplace(std::move(folded), value);
        return;
    }
    // A record lives in the grid or in aside_, not in both, so each has to be asked before the
    // offset counts as new.
    if (grid_.Has(*offset) || (!aside_.empty() && aside_.count(*offset) != 0)) return;
    const auto length = CanonicalRecordLength(value);
    // The grid has one length for all its records. If the first record is 512 long at offset 1024,
    // the grid takes 512; a record of 1024 at offset 0 then moves the first one aside with the
    // text "512" and restarts the grid at 1024. Once 16 records are in, a longer one goes aside
    // instead, so a grown grid is not emptied into the map.
    if (length && *offset % *length == 0 && !grid_.Fits(*offset, *length) &&
        (grid_.Stride() == 0 || (*length > grid_.Stride() && grid_.Count() < kSettledRecords))) {
        // The grid's records go aside, and the longer length takes the grid.
        if (!grid_.Empty()) {
            const std::string held = std::to_string(grid_.Stride());
            grid_.ForEach([&](int64_t at) { aside_.emplace(at, held); });
        }
        grid_.Restart(*length);
    }
    if (length && grid_.Fits(*offset, *length)) {
        grid_.Add(*offset);
    } else {
        aside_.emplace(*offset, value);
    }
}

// The view returned points into scratch or into this section's own strings, so it holds only until
// either changes. A name that reads as a record offset is not looked for in keys_.
std::optional<std::string_view> IniSection::Find(std::string_view foldedKey,
                                                 std::string& scratch) const {
    if (const auto offset = CanonicalRecordOffset(foldedKey)) {
        if (grid_.Has(*offset)) {
            // The grid stores no text for a value, so it is spelled out again from the common
            // length.
            scratch = std::to_string(grid_.Stride());
            return std::string_view(scratch);
        }
        const auto found = aside_.find(*offset);
        if (found == aside_.end()) return std::nullopt;
        return std::string_view(found->second);
    }
    const auto found = keys_.find(std::string(foldedKey));
    if (found == keys_.end()) return std::nullopt;
    return std::string_view(found->second);
}

void IniIndex::Build(std::string_view text) {
    Begin();
    Feed(text);
    End();
}

// Sets back every field, so that one index can be built again for another text. The two pointers
// lead into the maps cleared here and must not outlive them.
void IniIndex::Begin() {
    sections_.clear();
    current_ = nullptr;
    shadowing_ = nullptr;
    shadowed_.clear();
    lastHeader_.clear();
    partial_.clear();
    size_ = 0;
    firstLine_ = true;
    bom_ = false;
    sawNewline_ = false;
    crlf_ = false;
    lastByte_ = 0;
    lastLineBlank_ = true;
}

void IniIndex::Feed(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!sawNewline_) {
        const size_t newline = bytes.find('\n');
        if (newline != std::string_view::npos) {
            sawNewline_ = true;
            // When "\n" is the first byte of a piece, the "\r" before it was the last byte of the
            // piece before: "a\r" and then "\nb" still counts as "\r\n". For that reason this runs
            // before lastByte_ is updated.
            crlf_ = (newline > 0 ? bytes[newline - 1] : lastByte_) == '\r';
        }
    }
    size_ += bytes.size();
    lastByte_ = bytes.back();
    size_t lineBegin = 0;
    for (;;) {
        const size_t newline = bytes.find('\n', lineBegin);
        if (newline == std::string_view::npos) {
            // Nothing is indexed from an unfinished line, so names, values and the byte-order mark
            // may be split between pieces at any byte.
            partial_.append(bytes.substr(lineBegin));
            return;
        }
        const std::string_view piece = bytes.substr(lineBegin, newline - lineBegin);
        if (partial_.empty()) {
            IndexLine(piece);
        } else {
            partial_.append(piece);
            IndexLine(partial_);
            partial_.clear();
        }
        lineBegin = newline + 1;
    }
}

void IniIndex::End() {
    // A last line without a line end is a line; what is appended later
    // begins a line of its own.
    if (!partial_.empty()) {
        IndexLine(partial_);
        partial_.clear();
    }
}

// Expects that End has run, so that no partial line is left over. It calls End itself, which makes
// it ready to be called again.
void IniIndex::IndexAppended(std::string_view lines) {
    // Lines that begin with a line end end the text's last line: it was
    // indexed already, and the line end starts no line.
    const bool endsLast = size_ > 0 && lastByte_ != '\n';
    if (endsLast) {
        // Fed as it is, this line end would be indexed as an empty line. After "k=1" and an
        // appended "\n", the last line would then count as blank, and SectionSeparator would leave
        // out the blank line before a new section.
        const size_t skip = lines.substr(0, 2) == "\r\n" ? 2 : (lines.substr(0, 1) == "\n" ? 1 : 0);
        if (skip > 0) {
            if (!sawNewline_) {
                sawNewline_ = true;
                // The "\r" may already stand at the end of the text with only the "\n" appended.
                crlf_ = skip == 2 || lastByte_ == '\r';
            }
            size_ += skip;
            lastByte_ = '\n';
            lines.remove_prefix(skip);
        }
    }
    Feed(lines);
    End();
}

void IniIndex::IndexLine(std::string_view line) {
    if (firstLine_) {
        firstLine_ = false;
        if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            bom_ = true;
            line.remove_prefix(kByteOrderMark.size());
        }
    }
    // Judged after the mark is taken off, so a first line holding only the mark is blank.
    lastLineBlank_ = TrimIniBlanks(line).empty();
    const IniLine parsed = ParseIniLine(line);
    if (parsed.Kind == IniLineKind::Header) {
        lastHeader_ = FoldIniName(line.substr(parsed.NameBegin, parsed.NameEnd - parsed.NameBegin));
        const auto [section, inserted] = sections_.try_emplace(lastHeader_);
        // Keys under a later copy of a section are shadowed by the first copy.
        current_ = inserted ? &section->second : nullptr;
        shadowing_ = inserted ? nullptr : &shadowed_[lastHeader_];
    } else if (parsed.Kind == IniLineKind::Key && current_ != nullptr) {
        current_->Add(line.substr(parsed.NameBegin, parsed.NameEnd - parsed.NameBegin),
                      line.substr(parsed.ValueBegin, parsed.ValueEnd - parsed.ValueBegin));
    } else if (parsed.Kind == IniLineKind::Key && shadowing_ != nullptr) {
        ++*shadowing_;
    }
}

// Gives from the tracked state what IniSectionSeparator reads from a text. A last line of blanks
// without a line end gets one line end, since it then serves as the blank line itself.
std::string IniIndex::SectionSeparator() const {
    if (size_ == (bom_ ? kByteOrderMark.size() : 0)) return {};
    std::string separator;
    if (!EndsWithLineEnd()) separator.append(LineEnd());
    if (!lastLineBlank_) separator.append(LineEnd());
    return separator;
}

// The pointer leads into the index, so it is good until the next Begin or Build, and it sees
// records appended meanwhile.
const IniSection* IniIndex::Find(const std::string& foldedSection) const {
    const auto found = sections_.find(foldedSection);
    return found == sections_.end() ? nullptr : &found->second;
}

size_t IniIndex::ShadowedKeys(const std::string& foldedSection) const {
    const auto found = shadowed_.find(foldedSection);
    return found == shadowed_.end() ? 0 : found->second;
}

std::vector<std::string> IniIndex::SectionsWithKeys() const {
    std::vector<std::string> names;
    for (const auto& [name, section] : sections_) {
        if (!section.Empty()) names.push_back(name);
    }
    // The map has no order of its own; sorting makes the result the same for the same set of
    // sections.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tavrel
