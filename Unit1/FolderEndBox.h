// The box at the end of a folder run: what became of every file (copied,
// verified, done before, not copied and why, left for the next run), with
// what the run noted on the way.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "FolderRun.h"

class QWidget;

namespace tavrel {

struct FolderEnd {
    std::string FolderName;
    std::string Target;  // the folder in the data folder
    std::vector<FolderFileReport> Reports;
    std::vector<std::string> Notes;  // rows not listed, entries skipped, the files' notes
    bool Cancelled = false;
};

// One line on the whole folder: "Completed: 41 files ..." or "Cancelled ...".
QString FolderEndSummary(const FolderEnd& end);
// The Result column's text for one file.
QString FolderFileResult(const FolderFileReport& report);

// Shows the box (modal) until it is closed.
void ShowFolderEnd(QWidget* parent, const FolderEnd& end);

}  // namespace tavrel
