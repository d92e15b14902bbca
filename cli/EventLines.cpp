/*
 * Turns the events of a run into stdout lines that a program can parse, a keyword first and then
 * the fields. Each goes through PrintLine, which flushes, so a reader on a pipe gets it at once.
 */
#include "EventLines.h"

#include "Console.h"

namespace tavrel::cli {

void EventLines::Section(const std::string& section, bool resumed) {
    PrintLine("section " + section);
    if (resumed) PrintLine("resumed " + section);
}

void EventLines::Status(const std::string& text) {
    PrintLine("status " + text);
}

void EventLines::RowRead(size_t row, const std::string& text) {
    PrintLine("row " + std::to_string(row) + " read " + text);
}

void EventLines::RowState(size_t row, const std::string& text) {
    PrintLine("row " + std::to_string(row) + " state " + text);
}

void EventLines::RowProblem(size_t row, const std::string& text) {
    PrintLine("row " + std::to_string(row) + " problem " + text);
}

// The path comes last, so its spaces need no quoting: "file 3 of 12 a b.txt".
void EventLines::File(size_t number, size_t count, const std::string& relPath) {
    PrintLine("file " + std::to_string(number) + " of " + std::to_string(count) + " " +
              Printable(relPath));
}

// Tabs part the fields since paths may hold spaces; Printable turns a tab within a path into "?",
// so it cannot split a field.
void EventLines::FileEnded(const FolderFileReport& report) {
    PrintLine(std::string("file-end ") + FateWord(report) + "\t" + Printable(report.RelPath) +
              "\t" + Printable(report.Why));
}

void EventLines::Tick(const RunStatus& status) {
    PrintLine("tick speed=\"" + status.SpeedText + "\" size=\"" + status.SizeText + "\" time=\"" +
              status.TimeText + "\" percent=" + std::to_string(status.Percent));
}

void EventLines::Stopping(bool quitting) {
    PrintLine(quitting ? "stopping quit" : "stopping cancel");
}

}  // namespace tavrel::cli
