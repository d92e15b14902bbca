// The window's login for a share it mounts: the dialog's fields, and (with a
// share of the host bench that wants a login) a pasted address answered
// through it, a wrong password first.
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <optional>

#include "MountDialog.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// Tests the login dialog for shares, first alone and then through the window's paste action. A
// Typed value holds what a user would enter, and Answer puts it into the dialog and presses
// Connect or Cancel. Ask does not return while the dialog is open, so the answer has to be
// arranged beforehand, by a ModalAnswer or a polling timer that runs from the event loop. The last
// test needs a real share, described by environment variables, and skips itself without them.
struct Typed {
    QString User, Domain, Password;
    bool Remember = false;
    bool Connect = true;  // else Cancel
};

// Fills the visible MountDialog and answers it, from the event loop.
void Answer(MountDialog* dialog, const Typed& typed) {
    // setText replaces a prefilled text, such as "guest" with "alice". The key clicks for the
    // password add to what the field holds, so a leftover password would show up in the result.
    dialog->UserField()->setText(typed.User);
    dialog->DomainField()->setText(typed.Domain);
    QTest::keyClicks(dialog->PasswordField(), typed.Password);
    // A disabled box is left alone, as for "bob": Remember is true in his keys, CanRemember is
    // false, and the login must come back with Remember false.
    if (dialog->RememberBox()->isEnabled()) dialog->RememberBox()->setChecked(typed.Remember);
    dialog->Buttons()
        ->button(typed.Connect ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
        ->click();
}

// One dialog answers all three questions in turn, so what one case leaves in the fields must be
// replaced by the next: after "alice" is typed, the second case has to open with "guest" again.
TEST(MountDialogTest, AsksTheLoginWithThePasswordHiddenAndForgotten) {
    QWidget window;
    MountDialog dialog(&window);
    const struct {
        const char* Name;
        LoginQuestion Question;
        Typed Keys;
        std::optional<ShareLogin> Expected;
    } cases[] = {
        {"first ask, kept in the keyring",
         {"smb://nas/share/a.img", "Enter user and password for share \"share\"", "guest",
          "WORKGROUP", false, true},
         {"alice", "WORKGROUP", "s3cret", true, true},
         ShareLogin{"alice", "WORKGROUP", "s3cret", true}},
        {"no keyring: never remembered",
         {"smb://nas/share/a.img", "", "guest", "WORKGROUP", false, false},
         {"bob", "", "pw", true, true},
         ShareLogin{"bob", "", "pw", false}},
        {"cancelled", {"smb://nas/share/a.img", "m", "guest", "WORKGROUP", true, true},
         {"alice", "WORKGROUP", "typed", false, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        bool checked = false;
        // What the dialog shows can be checked just while it is open, so the checks run in the
        // callback. The ASSERT leaves the lambda and not the test, which is why "checked" is set
        // after them.
        ModalAnswer answer([&](QWidget* modal) {
            ASSERT_EQ(modal, &dialog);
            EXPECT_EQ(dialog.UserField()->text().toStdString(), c.Question.User);
            EXPECT_EQ(dialog.DomainField()->text().toStdString(), c.Question.Domain);
            EXPECT_EQ(dialog.PasswordField()->text(), QString());
            EXPECT_EQ(dialog.PasswordField()->echoMode(), QLineEdit::Password);
            EXPECT_EQ(dialog.RememberBox()->isEnabled(), c.Question.CanRemember);
            EXPECT_EQ(dialog.RefusedLabel()->isVisible(), c.Question.Refused);
            // With an empty message, as in the second case, the label has to show the address
            // instead.
            EXPECT_TRUE(dialog.MessageLabel()->text().contains(
                QString::fromStdString(c.Question.Message.empty() ? c.Question.Address
                                                                  : c.Question.Message)));
            checked = true;
            Answer(&dialog, c.Keys);
        });
        const std::optional<ShareLogin> login = dialog.Ask(c.Question);
        EXPECT_TRUE(checked);
        // Stops here when one side has a login and the other has none. For the cancelled case both
        // are empty and the field checks are skipped.
        ASSERT_EQ(login.has_value(), c.Expected.has_value());
        if (login) {
            EXPECT_EQ(login->User, c.Expected->User);
            EXPECT_EQ(login->Domain, c.Expected->Domain);
            EXPECT_EQ(login->Password, c.Expected->Password);
            EXPECT_EQ(login->Remember, c.Expected->Remember);
        }
        // Holds after Cancel too: the third case types "typed", cancels, and must leave nothing
        // behind.
        EXPECT_EQ(dialog.PasswordField()->text(), QString());
    }
}

// An empty password is not sent: Connect says it is not accepted and the
// dialog stays, until a password is typed.
TEST(MountDialogTest, AnEmptyPasswordIsNotAccepted) {
    QWidget window;
    MountDialog dialog(&window);
    bool stayed = false;
    QString said;
    ModalAnswer answer([&](QWidget*) {
        dialog.UserField()->setText(QStringLiteral("alice"));
        dialog.Buttons()->button(QDialogButtonBox::Ok)->click();
        // Noted inside the callback, because the dialog is closed by the time Ask returns. The
        // text is kept just when its label is visible, so a hidden message fails the comparison
        // below.
        stayed = dialog.isVisible();
        said = dialog.RefusedLabel()->isVisible() ? dialog.RefusedLabel()->text() : QString();
        QTest::keyClicks(dialog.PasswordField(), QStringLiteral("pw"));
        dialog.Buttons()->button(QDialogButtonBox::Ok)->click();
    });
    const std::optional<ShareLogin> login =
        dialog.Ask({"smb://nas/share/a.img", "m", "guest", "WORKGROUP", false, true});
    EXPECT_TRUE(stayed);
    EXPECT_EQ(said, QStringLiteral("An empty password is not accepted."));
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->Password, "pw");
    // The next question starts without that word.
    ModalAnswer again([&](QWidget*) {
        // The label was shown during the last question; this one has Refused false, so it must be
        // hidden again.
        EXPECT_FALSE(dialog.RefusedLabel()->isVisible());
        dialog.Buttons()->button(QDialogButtonBox::Cancel)->click();
    });
    EXPECT_FALSE(dialog.Ask({"smb://nas/share/a.img", "m", "guest", "WORKGROUP", false, true}));
}

// Run by mount_on_demand_test.py with a share that refuses guests.
TEST_F(WindowTest, APastedAddressOfAShareThatWantsALoginIsMountedThroughTheDialog) {
    const char* uri = std::getenv("TAVREL_LOGIN_URI");
    const char* path = std::getenv("TAVREL_LOGIN_PATH");
    const char* user = std::getenv("TAVREL_LOGIN_USER");
    const char* password = std::getenv("TAVREL_LOGIN_PASSWORD");
    // All four are needed; the skip comes before a window is made.
    if (!uri || !path || !user || !password) GTEST_SKIP() << "run by mount_on_demand_test.py";
    MakeForm();
    ShowActive();
    // The first login is wrong: the dialog comes again, saying so. Any
    // message box is recorded and dismissed.
    int asked = 0;
    bool refusedShown = false;
    QString boxText;
    // A repeating timer, since one paste brings up the dialog twice and possibly a message box as
    // well.
    QTimer answerer;
    answerer.setInterval(20);
    QObject::connect(&answerer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->button(QMessageBox::Ok)->click();
            return;
        }
        // By name: the dialogs have no meta-objects of their own.
        auto* dialog =
            static_cast<MountDialog*>(form_->findChild<QDialog*>(QStringLiteral("MountDialog")));
        // The dialog can be found while hidden or not yet active. Answering it then would use up a
        // login, so the tick waits until it is the active modal widget.
        if (!dialog || !dialog->isVisible() || QApplication::activeModalWidget() != dialog) return;
        ++asked;
        // Read before Answer, whose click closes the dialog and hides the label with it.
        if (asked == 2) refusedShown = dialog->RefusedLabel()->isVisible();
        Answer(dialog, {user, "", asked == 1 ? "wrong" : password, false, true});
    });
    answerer.start();
    // The clipboard takes ownership of the mime data, so it is not deleted here.
    auto* mime = new QMimeData;
    mime->setText(QString::fromUtf8(uri));
    QGuiApplication::clipboard()->setMimeData(mime);
    // The timer answers from the event loop that runs inside this call. The checks below count on
    // the mount being finished when it returns.
    form_->Paste1->trigger();
    answerer.stop();
    EXPECT_EQ(boxText, QString());
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(refusedShown);
    // The row holds the local path of the mounted file, not the address that was pasted.
    EXPECT_EQ(SourceRowTexts(0), QStringList{QString::fromUtf8(path)});
}

}  // namespace
}  // namespace tavrel::test
