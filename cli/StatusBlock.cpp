/*
 * Keeps the latest texts and figures of a run and repaints them in place with terminal escape
 * sequences. Calls about the run as a whole store their value and redraw at once; the row calls
 * only store, under rowsLock_, and show at the next redraw. Draw has Lines build the text for the
 * current width, then uses drawnLines_ to climb back over the previous block. Only the rows are
 * locked, so the calls that draw must not overlap one another.
 */
#include "StatusBlock.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "Console.h"
#include "PathParts.h"

namespace tavrel::cli {

namespace {

constexpr size_t kBarWidth = 20;
constexpr size_t kDefaultWidth = 80;

// Falls back to 80 columns when standard output is no terminal or reports a width of zero.
size_t TerminalWidth() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultWidth;
}

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// At most `room` bytes, never cutting a UTF-8 character in two. A line one
// column short of the width never wraps, so the block can be redrawn.
std::string FitRight(const std::string& text, size_t room) {
    if (text.size() <= room) return text;
    // text[end] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's start: a two-byte letter after "a" with room 2 leaves just "a".
    size_t end = room;
    while (end > 0 && IsContinuationByte(text[end])) --end;
    return text.substr(0, end);
}

// The end of a path, which tells sources apart: "...share/disk.img".
std::string FitLeft(const std::string& text, size_t room) {
    if (text.size() <= room) return text;
    // With three bytes or fewer there is no space for the dots plus any text, and room - 3 below
    // must not go under zero.
    if (room <= 3) return FitRight(text, room);
    // A 20-byte path in room 10 starts at byte 13: three dots and the last 7 bytes. Skipping
    // continuation bytes only moves forward, so the result can't outgrow the room.
    size_t begin = text.size() - (room - 3);
    while (begin < text.size() && IsContinuationByte(text[begin])) ++begin;
    return "..." + text.substr(begin);
}

std::string PadLeft(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string PadRight(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Bar(int percent) {
    // Rounds down: 60 fills 12 of the 20 cells, 99 fills 19. The percent must lie within 0 to 100,
    // or the count of dots could wrap around.
    const size_t filled = kBarWidth * static_cast<size_t>(percent) / 100;
    return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

}  // namespace

StatusBlock::StatusBlock(const std::vector<std::string>& sources) {
    for (const std::string& path : sources) rows_.push_back(Row{Printable(path), "0", "", ""});
    if (!sources.empty()) title_ = Printable(FileNamePart(sources.front()));
}

void StatusBlock::Section(const std::string& section, bool resumed) {
    // Puts the section in front of the file name set by the constructor; a second call would add
    // another prefix.
    title_ = section + "  " + title_;
    status_ = resumed ? "resuming" : "starting";
    Draw();
}

void StatusBlock::Status(const std::string& text) {
    status_ = text;
    Draw();
}

// planPercent_ starts at -1, so a first report of 0 is drawn too.
void StatusBlock::PlanProgress(int percent) {
    // A plan of many blocks reports every one; the screen needs each percent once.
    if (percent == planPercent_) return;
    planPercent_ = percent;
    status_ = "Preprocess: " + std::to_string(percent) + "%";
    Draw();
}

// Does not draw, so a worker never waits for the terminal here. A row number out of range is
// ignored.
void StatusBlock::RowRead(size_t row, const std::string& text) {
    std::lock_guard lock(rowsLock_);
    if (row < rows_.size()) rows_[row].Read = text;
}

void StatusBlock::RowState(size_t row, const std::string& text) {
    std::lock_guard lock(rowsLock_);
    if (row >= rows_.size()) return;
    rows_[row].State = text;
    if (text == "Copy") rows_[row].Problem.clear();
}

void StatusBlock::RowProblem(size_t row, const std::string& text) {
    std::lock_guard lock(rowsLock_);
    if (row < rows_.size()) rows_[row].Problem = Printable(text);
}

void StatusBlock::File(size_t number, size_t count, const std::string& relPath) {
    file_ = FileLine(number, count, relPath);
    Draw();
}

void StatusBlock::Tick(const RunStatus& status) {
    // From the first tick on, Lines shows the figures and status_ no longer appears.
    figures_ = status;
    Draw();
}

void StatusBlock::Stopping(bool quitting) {
    stopping_ = quitting ? "Quitting: a source that is still reading is left behind"
                         : "Cancelling: every source finishes the block in hand "
                           "(Ctrl-C again quits at once)";
    Draw();
}

void StatusBlock::Finish() {
    // Cleared before the last draw, so that the final block stays on the screen without the
    // stopping line.
    stopping_.clear();
    if (figures_) {
        Draw();
        return;
    }
    // Refused before the first tick: only the reason is left on the screen.
    if (drawnLines_ > 0) WriteOut("\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J");
    drawnLines_ = 0;
}

std::vector<std::string> StatusBlock::Lines(size_t width) const {
    // One column is left free, yet room never falls below 1, even for a width of 0.
    const size_t room = width > 1 ? width - 1 : 1;
    std::vector<std::string> lines;
    if (figures_) {
        const Figures figures = FiguresOf(*figures_);
        lines.push_back(FitRight(title_ + "  " + Bar(figures.Percent) + "  " +
                                     PadLeft(std::to_string(figures.Percent), 3) + "%  " +
                                     figures.Speed,
                                 room));
        lines.push_back(FitRight(figures.Size + "  elapsed " + figures.Elapsed + "  left " +
                                     (figures.Left.empty() ? std::string("?") : figures.Left),
                                 room));
    } else {
        lines.push_back(FitRight(title_ + "  " + status_, room));
    }
    if (!file_.empty()) lines.push_back(FitRight(file_, room));
    {
        // Held only while the row texts are copied into lines; Draw writes them after the lock is
        // released.
        std::lock_guard lock(rowsLock_);
        for (const Row& row : rows_) {
            // Normally 22 bytes: indent 2, state 4, gap 2, count 12, gap 2. At 80 columns that
            // leaves 57 for the path, which is shortened from the left.
            const std::string head = "  " + PadRight(row.State.empty() ? "-" : row.State, 4) +
                                     "  " + PadLeft(row.Read, 12) + "  ";
            lines.push_back(head.size() >= room ? FitRight(head, room)
                                                : head + FitLeft(row.Path, room - head.size()));
            if (!row.Problem.empty()) lines.push_back(FitRight("      " + row.Problem, room));
        }
    }
    if (!stopping_.empty()) lines.push_back(FitRight(stopping_, room));
    return lines;
}

void StatusBlock::Draw() {
    const std::vector<std::string> lines = Lines(TerminalWidth());
    // Back to the block's first line, clear to the end of the screen, draw.
    std::string out;
    // Each line ends in a newline, so the cursor rests just below the block and going up by its
    // line count reaches the top. Zero is skipped because terminals take a count of 0 as 1.
    if (drawnLines_ > 0) out += "\x1b[" + std::to_string(drawnLines_) + "A";
    out += "\r\x1b[J";
    for (const std::string& line : lines) out += line + "\n";
    // Must match the lines really on the screen, as the next Draw or Finish climbs by this number.
    drawnLines_ = lines.size();
    WriteOut(out);
}

}  // namespace tavrel::cli
