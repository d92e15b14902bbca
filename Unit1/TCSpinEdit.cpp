/*
 * Makes a QSpinBox read text without a valid number as 0, both on demand and when Qt corrects the
 * input.
 */
#include "TCSpinEdit.h"

#include <QLineEdit>
#include <QLocale>
#include <climits>

namespace tavrel {

TCSpinEdit::TCSpinEdit(QWidget* parent) : QSpinBox(parent) {
    setLocale(QLocale::c());
    setRange(INT_MIN, INT_MAX);
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

int TCSpinEdit::Value() {
    bool converts = false;
    // toInt also fails beyond 32 bits, so 3000000000 becomes 0, not INT_MAX.
    QLocale::c().toInt(text(), &converts);
    if (!converts) {
        // An empty text or a sign alone reads as 0 and shows it.
        setValue(0);
        lineEdit()->setText(QStringLiteral("0"));
        return 0;
    }
    // Commits text still being typed, so that value() matches it.
    interpretText();
    return value();
}

void TCSpinEdit::fixup(QString& input) const {
    bool converts = false;
    QLocale::c().toInt(input, &converts);
    if (!converts) input = QStringLiteral("0");
}

}  // namespace tavrel
