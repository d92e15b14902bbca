/*
 * Edits INI text by copying its lines into a new string and leaving out, moving or replacing just
 * what the edit touches. Section and key names come in already folded and are compared with the
 * folded names of the lines. FindIniValue and MoveIniSectionToEnd walk a text held whole, while
 * IniLineEraser works on pieces and carries its place in the text from one Feed to the next;
 * EraseIniSection and EraseIniKeys are that eraser fed once. Replacing a value takes FindIniValue
 * for the range, then ReplaceIniValue on the same, unchanged text.
 */
#include "IniEdit.h"

#include "IniText.h"

namespace tavrel {

namespace {

struct LineSpan {
    std::string_view Whole;  // with its line end, if any
    // Only the "\n" is cut off, so the "\r" of a "\r\n" line is still in Body.
    std::string_view Body;   // without it
};

// Calls visit(line, parsed) for every line after the byte-order mark.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
    size_t lineBegin = IniTextStart(text);
    // A text that ends with "\n" gives no empty line after it, and a last line without one has
    // Whole equal to Body: "a\nb" is visited as "a\n", then "b".
    while (lineBegin < text.size()) {
        const size_t newline = text.find('\n', lineBegin);
        const size_t bodyEnd = newline == std::string_view::npos ? text.size() : newline;
        const size_t wholeEnd = newline == std::string_view::npos ? text.size() : newline + 1;
        LineSpan line{text.substr(lineBegin, wholeEnd - lineBegin),
                      text.substr(lineBegin, bodyEnd - lineBegin)};
        visit(line, ParseIniLine(line.Body));
        lineBegin = wholeEnd;
    }
}

std::string FoldedName(const LineSpan& line, const IniLine& parsed) {
    return FoldIniName(line.Body.substr(parsed.NameBegin, parsed.NameEnd - parsed.NameBegin));
}

bool IsBlankLine(std::string_view body) {
    return TrimIniBlanks(body).empty();
}

bool EndsWithLineEnd(std::string_view text) {
    return !text.empty() && text.back() == '\n';
}

}  // namespace

std::optional<IniValueRef> FindIniValue(std::string_view text, const std::string& foldedSection,
                                        const std::string& foldedKey) {
    std::optional<IniValueRef> found;
    enum class Where { Elsewhere, FirstCopy, Done } where = Where::Elsewhere;
    ForEachLine(text, [&](const LineSpan& line, const IniLine& parsed) {
        // ForEachLine has no way to stop early, so once the answer is known the remaining lines
        // are passed over here. This also makes the first line of a key win over later ones.
        if (found || where == Where::Done) return;
        if (parsed.Kind == IniLineKind::Header) {
            // The next header ends the search even when it names the same section again: keys
            // under a later copy are not read.
            if (where == Where::FirstCopy) {
                where = Where::Done;
            } else if (FoldedName(line, parsed) == foldedSection) {
                where = Where::FirstCopy;
            }
        } else if (where == Where::FirstCopy && parsed.Kind == IniLineKind::Key &&
                   FoldedName(line, parsed) == foldedKey) {
            // Body is a view into text, so the distance between the two data pointers is the
            // line's offset. For a line that begins at byte 4 with its value at 2 to 3, the result
            // is 6 to 7.
            const size_t lineBegin = static_cast<size_t>(line.Body.data() - text.data());
            found = IniValueRef{lineBegin + parsed.ValueBegin, lineBegin + parsed.ValueEnd};
        }
    });
    return found;
}

// The range must have been found in this very text, since an offset from before another edit would
// cut in the wrong place. The new value goes in as given, without trimming or checks.
std::string ReplaceIniValue(std::string_view text, IniValueRef value, std::string_view newValue) {
    std::string result;
    result.reserve(text.size() + newValue.size());
    result.append(text.substr(0, value.Begin));
    result.append(newValue);
    result.append(text.substr(value.End));
    return result;
}

std::string EraseIniSection(std::string_view text, const std::string& foldedSection) {
    IniLineEraser eraser(foldedSection, nullptr);
    eraser.Feed(text);
    return eraser.Finish();
}

// Needs a drop that holds a function: the eraser takes an empty one as the order to erase the
// whole section.
std::string EraseIniKeys(std::string_view text, const std::string& foldedSection,
                         const std::function<bool(const std::string&, std::string_view)>& drop) {
    IniLineEraser eraser(foldedSection, drop);
    eraser.Feed(text);
    return eraser.Finish();
}

IniLineEraser::IniLineEraser(std::string foldedSection, Drop drop)
    : section_(std::move(foldedSection)), drop_(std::move(drop)) {}

void IniLineEraser::Feed(std::string_view piece) {
    size_t lineBegin = 0;
    for (;;) {
        const size_t newline = piece.find('\n', lineBegin);
        // The tail of a piece may be half a line, so it waits for the next Feed or for Finish. Fed
        // "[a" and then "]\nk=1", the eraser handles "[a]\n" and keeps "k=1" back.
        if (newline == std::string_view::npos) {
            partial_.append(piece.substr(lineBegin));
            return;
        }
        const std::string_view whole = piece.substr(lineBegin, newline + 1 - lineBegin);
        if (partial_.empty()) {
            Line(whole);
        } else {
            partial_.append(whole);
            Line(partial_);
            partial_.clear();
        }
        lineBegin = newline + 1;
    }
}

// Ends the eraser's use: the kept text is moved out, but the section state and the first-line flag
// are not set back for another text.
std::string IniLineEraser::Finish() {
    if (!partial_.empty()) Line(partial_);
    partial_.clear();
    return std::move(kept_);
}

void IniLineEraser::Line(std::string_view whole) {
    if (firstLine_) {
        // The byte-order mark stays first and belongs to no line.
        firstLine_ = false;
        const size_t start = IniTextStart(whole);
        kept_.append(whole.substr(0, start));
        whole.remove_prefix(start);
        // A text of nothing but the mark leaves no line here, and the back() below needs at least
        // one character.
        if (whole.empty()) return;
    }
    const LineSpan line{whole, whole.back() == '\n' ? whole.substr(0, whole.size() - 1) : whole};
    const IniLine parsed = ParseIniLine(line.Body);
    // Set before the choice below, so the section's own header already counts as inside it and
    // goes in whole-section mode. Each header decides anew, which is how later copies are found
    // too.
    if (parsed.Kind == IniLineKind::Header) inSection_ = FoldedName(line, parsed) == section_;
    bool dropped = false;
    if (inSection_) {
        if (!drop_) {
            dropped = parsed.Kind != IniLineKind::Other || IsBlankLine(line.Body);
        } else if (parsed.Kind == IniLineKind::Key) {
            dropped = drop_(FoldedName(line, parsed),
                            line.Body.substr(parsed.ValueBegin, parsed.ValueEnd - parsed.ValueBegin));
        }
    }
    if (!dropped) kept_.append(line.Whole);
}

std::string IniSectionSeparator(std::string_view text) {
    const std::string_view lineEnd = IniLineEnd(text);
    text.remove_prefix(IniTextStart(text));
    // At the start of a text there is nothing to be set apart from.
    if (text.empty()) return {};
    std::string separator;
    if (EndsWithLineEnd(text)) {
        text.remove_suffix(1);
    } else {
        separator.append(lineEnd);
    }
    const size_t newline = text.rfind('\n');
    // Looks at the last line without its line end. "k=1" gets two line ends in all, "k=1\n" gets
    // one and "k=1\n\n" gets none.
    if (!IsBlankLine(newline == std::string_view::npos ? text : text.substr(newline + 1))) {
        separator.append(lineEnd);
    }
    return separator;
}

// Sorts the lines into kept and moved and joins the two at the end, so that lines appended
// afterwards land in this section. Both header and keyLine come without a line end. The header is
// used only for a section not found; an existing one keeps its header as spelled.
std::string MoveIniSectionToEnd(std::string_view text, const std::string& foldedSection,
                                std::string_view header, std::string_view keyLine) {
    const std::string_view lineEnd = IniLineEnd(text);
    std::string kept(text.substr(0, IniTextStart(text)));
    kept.reserve(text.size() + header.size() + keyLine.size() + 8);
    std::string moved;
    enum class Where { Elsewhere, FirstCopy, LaterCopy } where = Where::Elsewhere;
    bool seen = false;
    ForEachLine(text, [&](const LineSpan& line, const IniLine& parsed) {
        if (parsed.Kind == IniLineKind::Header) {
            if (FoldedName(line, parsed) != foldedSection) {
                where = Where::Elsewhere;
            } else {
                where = seen ? Where::LaterCopy : Where::FirstCopy;
                seen = true;
            }
        }
        switch (where) {
            case Where::Elsewhere:
                kept.append(line.Whole);
                break;
            case Where::FirstCopy:
                moved.append(line.Whole);
                break;
            case Where::LaterCopy:
                // A later copy is dissolved, but its comments stay in place among the kept lines.
                // The first copy takes its comments along.
                if (parsed.Kind == IniLineKind::Other && !IsBlankLine(line.Body)) {
                    kept.append(line.Whole);
                }
                break;
        }
    });

    if (!seen) {
        moved.append(header);
        moved.append(lineEnd);
    }
    // Blank lines at the end of the section only set it apart from the next one.
    while (!moved.empty()) {
        std::string_view body(moved);
        if (body.back() == '\n') body.remove_suffix(1);
        const size_t newline = body.rfind('\n');
        const size_t lastBegin = newline == std::string_view::npos ? 0 : newline + 1;
        if (!IsBlankLine(body.substr(lastBegin))) break;
        // Cuts one blank line per round: "[a]\nk=1\n\n" is 9 bytes, its last line begins at 8, and
        // the cut leaves "[a]\nk=1\n". The section's header line is not blank, so the loop stops
        // there at the latest.
        moved.resize(lastBegin);
    }
    // A section that stood last in a text without a final line end would otherwise run into
    // keyLine.
    if (!EndsWithLineEnd(moved)) moved.append(lineEnd);

    std::string result = kept;
    // Measured on kept and not on text, because the moved lines now follow whatever line is last
    // in kept.
    result.append(IniSectionSeparator(kept));
    result.append(moved);
    result.append(keyLine);
    result.append(lineEnd);
    return result;
}

}  // namespace tavrel
