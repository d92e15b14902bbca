// A spin edit that accepts any 32-bit integer and turns text that does not
// convert into "0" instead of restoring the previous value.
#pragma once

#include <QLineEdit>
#include <QSpinBox>

namespace tavrel {

class TCSpinEdit : public QSpinBox {
public:
    explicit TCSpinEdit(QWidget* parent = nullptr);

    // Reads the text as it stands, also while it is still being typed.
    int Value();
    void SetValue(int value) { setValue(value); }
    QLineEdit* Editor() const { return lineEdit(); }

protected:
    void fixup(QString& input) const override;
};

}  // namespace tavrel
