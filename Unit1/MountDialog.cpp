/*
 * Builds the login dialog once and lets it be asked repeatedly. Each Ask loads the question into
 * the fields, runs the dialog modally and copies the fields out if it was accepted. The widgets
 * outlive an Ask, so whatever one question changed has to be set again for the next.
 */
#include "MountDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrel {

namespace {

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string Bytes(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace

MountDialog::MountDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("MountDialog"));
    setWindowTitle(QStringLiteral("Log in to the share"));
    auto* layout = new QVBoxLayout(this);
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("MessageLabel"));
    message_->setWordWrap(true);
    // Plain text keeps Qt from reading markup in a message or address as rich text.
    message_->setTextFormat(Qt::PlainText);
    layout->addWidget(message_);
    refused_ = new QLabel(QStringLiteral("The user name or password was not accepted."), this);
    refused_->setObjectName(QStringLiteral("RefusedLabel"));
    QPalette red = refused_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    refused_->setPalette(red);
    layout->addWidget(refused_);

    // The form has no parent until addLayout below hands it to the outer layout.
    auto* form = new QFormLayout;
    user_ = new QLineEdit(this);
    user_->setObjectName(QStringLiteral("UserField"));
    user_->setMinimumWidth(260);
    form->addRow(QStringLiteral("&User:"), user_);
    domain_ = new QLineEdit(this);
    domain_->setObjectName(QStringLiteral("DomainField"));
    form->addRow(QStringLiteral("&Domain:"), domain_);
    password_ = new QLineEdit(this);
    password_->setObjectName(QStringLiteral("PasswordField"));
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("&Password:"), password_);
    layout->addLayout(form);
    remember_ = new QCheckBox(QStringLiteral("&Remember the password in the desktop's keyring"),
                              this);
    remember_->setObjectName(QStringLiteral("RememberBox"));
    layout->addWidget(remember_);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Connect"));
    // No server takes an empty password for a login: it is not sent.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        // Returning without accept() keeps the dialog open, with the refusal label reused for the
        // hint. Nothing is trimmed, so a password of spaces passes.
        if (password_->text().isEmpty()) {
            refused_->setText(QStringLiteral("An empty password is not accepted."));
            refused_->setVisible(true);
            password_->setFocus();
            return;
        }
        accept();
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
}

std::optional<ShareLogin> MountDialog::Ask(const LoginQuestion& question) {
    // An empty Message falls back to a sentence built from the address: for "nas" it reads "The
    // share of nas asks for a user name and password."
    message_->setText(Q(question.Message.empty() ? "The share of " + question.Address +
                                                       " asks for a user name and password."
                                                 : question.Message));
    // The empty-password check may have replaced this text during an earlier Ask, so it is
    // restored before the label is shown or hidden.
    refused_->setText(QStringLiteral("The user name or password was not accepted."));
    refused_->setVisible(question.Refused);
    user_->setText(Q(question.User));
    domain_->setText(Q(question.Domain));
    password_->clear();
    remember_->setEnabled(question.CanRemember);
    // A disabled box could still show an old tick. When remembering is possible, the tick from the
    // previous Ask stays.
    if (!question.CanRemember) remember_->setChecked(false);
    // After a refusal the user name is likely right: the password is not.
    if (question.Refused) {
        password_->setFocus();
    } else {
        user_->setFocus();
        user_->selectAll();
    }

    const bool accepted = exec() == QDialog::Accepted;
    std::optional<ShareLogin> login;
    // On cancel the optional stays empty, which differs from a login whose user or domain is
    // empty.
    if (accepted) {
        login.emplace();
        login->User = Bytes(user_->text());
        login->Domain = Bytes(domain_->text());
        login->Password = Bytes(password_->text());
        login->Remember = remember_->isEnabled() && remember_->isChecked();
    }
    // Runs after the copy above and on cancel too, so the hidden dialog does not keep the password
    // in its field.
    password_->clear();
    return login;
}

}  // namespace tavrel
