// A read-only list in report style: header, grid lines, one whole row selected.
#pragma once

#include <QStringList>
#include <vector>

class QTreeWidget;

namespace tavrel {

// The first column fills what the fixed ones leave.
void SetUpReportList(QTreeWidget* list, const QStringList& columns,
                     const std::vector<int>& fixedWidths);

}  // namespace tavrel
