/*
 * Shows an error message in a modal box, adding a full stop where its last byte calls for one.
 */
#include "ErrorBox.h"

#include <QMessageBox>
#include <QString>

namespace tavrel {

std::string ErrorBoxText(std::string message) {
    // The cast keeps UTF-8 bytes from 0x80 up above '.' where char is signed. "Failed" gains a
    // full stop; "Failed!" does not, as '!' sorts lower.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
    return message;
}

void ShowErrorText(QWidget* parent, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kAppTitle),
                    QString::fromStdString(ErrorBoxText(message)), QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void ShowHandlerError(QWidget* parent, const std::exception& error) {
    ShowErrorText(parent, error.what());
}

}  // namespace tavrel
