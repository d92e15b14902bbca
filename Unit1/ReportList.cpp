/*
 * Turns a QTreeWidget into a flat table whose rows cannot be expanded, edited or sorted, with a
 * delegate that adds the grid lines QTreeView lacks, cell by cell on top of the normal painting.
 */
#include "ReportList.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>

namespace tavrel {
namespace {

class GridDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Midlight));
        // QRect::right() is left() + width() - 1, so both lines fall on the cell's own last
        // pixels, not on its neighbour's.
        const QRect r = option.rect;
        painter->drawLine(r.right(), r.top(), r.right(), r.bottom());
        painter->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
        painter->restore();
    }
};

}  // namespace

void SetUpReportList(QTreeWidget* list, const QStringList& columns,
                     const std::vector<int>& fixedWidths) {
    list->setColumnCount(static_cast<int>(columns.size()));
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSortingEnabled(false);
    // The view does not take ownership of a delegate; the parent passed here deletes it with the
    // list.
    list->setItemDelegate(new GridDelegate(list));

    QHeaderView* header = list->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setSortIndicatorShown(false);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Widths start at column 1: {80, 80} fixes columns 1 and 2, so fixedWidths must be shorter
    // than columns.
    for (size_t i = 0; i < fixedWidths.size(); ++i) {
        const int column = static_cast<int>(i) + 1;
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, fixedWidths[i]);
    }
}

}  // namespace tavrel
