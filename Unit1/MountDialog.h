// The window's question when a share it mounts wants a login: user name,
// domain, password, and whether the desktop's keyring keeps the password.
#pragma once

#include <QDialog>
#include <optional>

#include "ShareMount.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace tavrel {

class MountDialog : public QDialog {
public:
    explicit MountDialog(QWidget* parent);

    // Shows the question modally. The login when accepted, nothing when
    // cancelled. The password field is empty again afterwards.
    std::optional<ShareLogin> Ask(const LoginQuestion& question);

    QLineEdit* UserField() const { return user_; }
    QLineEdit* DomainField() const { return domain_; }
    QLineEdit* PasswordField() const { return password_; }
    QCheckBox* RememberBox() const { return remember_; }
    QLabel* MessageLabel() const { return message_; }
    QLabel* RefusedLabel() const { return refused_; }
    QDialogButtonBox* Buttons() const { return buttons_; }

private:
    QLabel* message_ = nullptr;
    QLabel* refused_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* domain_ = nullptr;
    QLineEdit* password_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

}  // namespace tavrel
