// A label that looks and acts like a link: link colour, underlined, hand cursor.
#pragma once

#include <QLabel>
#include <functional>

namespace tavrel {

class LinkLabel : public QLabel {
public:
    explicit LinkLabel(QWidget* parent = nullptr);

    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace tavrel
