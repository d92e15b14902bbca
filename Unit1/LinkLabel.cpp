/*
 * A label styled as a link in its constructor, which runs a callback on a left click.
 */
#include "LinkLabel.h"

#include <QMouseEvent>

namespace tavrel {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
    QPalette linkPalette = palette();
    linkPalette.setColor(QPalette::WindowText, linkPalette.color(QPalette::Link));
    setPalette(linkPalette);
    QFont linkFont = font();
    linkFont.setUnderline(true);
    setFont(linkFont);
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Releasing after dragging off the label cancels the click. Calling an empty OnClick would
    // throw, so it is tested.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        OnClick)
        OnClick();
}

}  // namespace tavrel
