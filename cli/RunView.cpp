/*
 * Chooses the view for an output mode and turns raw run data into the short texts a person reads.
 * MakeRunView picks once, at the start of a run; after that the view gets the callbacks, and those
 * it does not override fall to the empty bodies in RunView. The free functions hold the wording
 * and the splitting of figures, which PlainLines uses for its output.
 */
#include "RunView.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Console.h"
#include "EventLines.h"
#include "StatusBlock.h"

namespace tavrel::cli {

namespace {

// Not a terminal: one plain line per tick and nothing else.
class PlainLines : public RunView {
public:
    explicit PlainLines(const std::vector<std::string>& sources) : sources_(sources) {}

    void RowProblem(size_t row, const std::string& text) override {
        // A row beyond the list is still reported, with an empty path, instead of being read out
        // of bounds.
        PrintLine(SourceProblemLine(row, row < sources_.size() ? sources_[row] : "", text));
    }
    void File(size_t number, size_t count, const std::string& relPath) override {
        PrintLine(FileLine(number, count, relPath));
    }
    void Tick(const RunStatus& status) override {
        const Figures figures = FiguresOf(status);
        std::string line = std::to_string(figures.Percent) + "%  " + figures.Speed + "  " +
                           figures.Size + "  elapsed " + figures.Elapsed;
        if (!figures.Left.empty()) line += "  left " + figures.Left;
        PrintLine(line);
    }

private:
    // A copy, so the view does not depend on how long the caller keeps its list.
    std::vector<std::string> sources_;
};

// Overrides nothing: the empty bodies it inherits are what makes it silent.
class QuietView : public RunView {};

// An unset TERM still counts as a terminal; only the value "dumb" rules one out.
bool StdoutIsTerminal() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace

std::unique_ptr<RunView> MakeRunView(OutputMode mode, const std::vector<std::string>& sources) {
    switch (mode) {
        case OutputMode::Events:
            return std::make_unique<EventLines>();
        case OutputMode::Quiet:
            return std::make_unique<QuietView>();
        case OutputMode::Auto:
            break;
    }
    if (StdoutIsTerminal()) return std::make_unique<StatusBlock>(sources);
    return std::make_unique<PlainLines>(sources);
}

// Rows count from 0 inside the program and from 1 for a person: row 0 reads "source 1".
std::string SourceProblemLine(size_t row, const std::string& path, const std::string& text) {
    return "source " + std::to_string(row + 1) + " " + Printable(path) + " " + Printable(text);
}

std::string FileLine(size_t number, size_t count, const std::string& relPath) {
    return "file " + std::to_string(number) + " of " + std::to_string(count) + ": " +
           Printable(relPath);
}

const char* FateWord(const FolderFileReport& report) {
    switch (report.Fate) {
        case FolderFileFate::Copied:
            return report.Verified ? "verified" : "copied";
        case FolderFileFate::Skipped:
            return "skipped";
        case FolderFileFate::AlreadyThere:
            return "already-there";
        case FolderFileFate::NotCopied:
            return "not-copied";
        case FolderFileFate::Pending:
            break;
    }
    // Also catches a value outside the enum, so the function always returns a word.
    return "pending";
}

Figures FiguresOf(const RunStatus& status) {
    Figures figures;
    figures.Speed = status.SpeedText;
    figures.Size = status.SizeText;
    figures.Percent = std::clamp(status.Percent, 0, 100);
    // The time text is "<elapsed>  " followed by "<left>  " when there is a speed.
    const std::string& time = status.TimeText;
    // "0:0:10  0:0:8  " splits at index 6 into "0:0:10" and "0:0:8  ", whose trailing spaces are
    // then trimmed. With "0:0:10  " nothing is left over and Left stays empty; with no double
    // space the whole text becomes Elapsed.
    const size_t gap = time.find("  ");
    figures.Elapsed = time.substr(0, gap);
    if (gap != std::string::npos) {
        std::string left = time.substr(gap + 2);
        while (!left.empty() && left.back() == ' ') left.pop_back();
        figures.Left = left;
    }
    return figures;
}

}  // namespace tavrel::cli
