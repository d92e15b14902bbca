// Sources dropped on the source list from a file manager or pasted into it,
// and the list's paths copied out: rows are added as Add adds them, after
// the rows already there, all or none, and never while a run is going.
#include <QAction>
#include <QClipboard>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <memory>

#include "GatedFiles.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

enum class Via { Drop, Paste, PasteKey };

// What a file manager or a clipboard hands over.
struct Payload {
    QByteArray UriList;      // text/uri-list, as on the wire
    QByteArray GnomeCopied;  // x-special/gnome-copied-files
    QString Text;            // text/plain
};

std::unique_ptr<QMimeData> MakeMime(const Payload& payload) {
    auto mime = std::make_unique<QMimeData>();
    if (!payload.UriList.isEmpty()) mime->setData("text/uri-list", payload.UriList);
    if (!payload.GnomeCopied.isEmpty())
        mime->setData("x-special/gnome-copied-files", payload.GnomeCopied);
    if (!payload.Text.isEmpty()) mime->setText(payload.Text);
    return mime;
}

class SourceDropTest : public WindowTest {
protected:
    // Sends a whole drag over the list's viewport: enter, move, drop. True
    // when the list took the drop as a copy.
    bool Drop(const QMimeData& mime, Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction) {
        QWidget* viewport = form_->ListView1->viewport();
        const QPointF at(20, 20);
        QDragEnterEvent enter(at.toPoint(), actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(at.toPoint(), actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QDropEvent drop(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        // The rows come from the event loop, once the drop has finished.
        QCoreApplication::processEvents();
        const bool tookIt = enter.isAccepted() && drop.isAccepted();
        EXPECT_TRUE(!tookIt || drop.dropAction() == Qt::CopyAction);
        return tookIt;
    }

    void Paste(const Payload& payload, bool withKey) {
        QGuiApplication::clipboard()->setMimeData(MakeMime(payload).release());
        if (withKey) {
            form_->ListView1->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([this] { return form_->ListView1->hasFocus(); }, 5000));
            QTest::keyClick(form_->ListView1, Qt::Key_V, Qt::ControlModifier);
        } else {
            form_->Paste1->trigger();
        }
    }

    // The file URI of a path, escaped as file managers escape it.
    static QByteArray Uri(const std::string& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded();
    }
    QString Row(const std::string& name) const { return QString::fromStdString(Path(name)); }
};

TEST_F(SourceDropTest, DropsAndPastesAddRowsAfterTheFirstInTheOrderGiven) {
    const std::string a = Path("a.bin"), b = Path("b.bin");
    const std::string accented = Path("\xC3\xA9t\xC3\xA9 x.bin");  // "été x.bin"
    const std::string percent = Path("50% off.bin");
    const struct {
        const char* Name;
        Via How;
        Payload What;
        QStringList Added;  // rows after the first; empty: refused, with Refusal in a box
        const char* Refusal;
    } cases[] = {
        {"plain path", Via::Paste, {{}, {}, QString::fromStdString(a)}, {Row("a.bin")}, ""},
        {"lines, blanks, CRLF and padding",
         Via::PasteKey,
         {{}, {}, QString::fromStdString("\n  " + b + " \r\n\r\n" + a + "\n")},
         {Row("b.bin"), Row("a.bin")},
         ""},
        {"URI list from a file manager, escapes and accents",
         Via::Drop,
         {"# dropped\r\n" + Uri(accented) + "\r\n" + Uri(b) + "\r\n", {}, {}},
         {Row("\xC3\xA9t\xC3\xA9 x.bin"), Row("b.bin")},
         ""},
        {"URI list wins over its text",
         Via::Drop,
         {Uri(b) + "\r\n" + Uri(a), {}, QStringLiteral("not a path")},
         {Row("b.bin"), Row("a.bin")},
         ""},
        {"file URI pasted as text",
         Via::Paste,
         {{}, {}, QString::fromLatin1(Uri(percent))},
         {Row("50% off.bin")},
         ""},
        {"GNOME Files' copied files",
         Via::Paste,
         {{}, "copy\n" + Uri(a) + "\n" + Uri(b), {}},
         {Row("a.bin"), Row("b.bin")},
         ""},
        {"an address no mount serves",
         Via::Drop,
         {Uri(a) + "\r\nsmb://nas.invalid/share/a.bin\r\n", {}, {}},
         {},
         "No mounted share serves smb://nas.invalid/share/a.bin"},
        {"a line that is no path",
         Via::Paste,
         {{}, {}, QString::fromStdString(a + "\nsee the list above")},
         {},
         "see the list above is neither a full path nor the address of a file."},
        {"a path the job file cannot hold",
         Via::Paste,
         {{}, {}, QString::fromLatin1(Uri(Path("line\nbreak.bin")))},
         {},
         "line break"},
        {"a file URI of another computer",
         Via::Drop,
         {"file://elsewhere.invalid/srv/a.bin\r\n", {}, {}},
         {},
         "not on this one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TForm1& form = MakeForm();
        ShowActive();
        form.AddSourceRow("/first/disk.img");
        const SeenBox box = PressAndAnswerBox([&] {
            if (c.How == Via::Drop)
                EXPECT_TRUE(Drop(*MakeMime(c.What)));
            else
                Paste(c.What, c.How == Via::PasteKey);
        });
        EXPECT_EQ(SourceRowTexts(0), QStringList{"/first/disk.img"} + c.Added);
        EXPECT_EQ(box.Seen, c.Added.isEmpty());
        if (box.Seen) {
            EXPECT_TRUE(box.Text.contains(QString::fromUtf8(c.Refusal))) << box.Text.toStdString();
            EXPECT_TRUE(box.Text.endsWith("No source was added.")) << box.Text.toStdString();
        }
    }
}

TEST_F(SourceDropTest, NothingIsAddedDuringARunAndAMoveIsNeverTaken) {
    TForm1& form = MakeForm();
    const std::string source = Path("data.bin");
    WriteFile(source, Pattern(100000));
    const Payload other{Uri(Path("other.bin")), {}, QString::fromStdString(Path("other.bin"))};

    // A file manager told "moved" would delete its file.
    EXPECT_FALSE(Drop(*MakeMime(other), Qt::MoveAction));
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 0);

    GatedFiles files;
    run_.Files = &files;
    form.AddSourceRow(source);
    form.Button1->click();
    ASSERT_TRUE(files.WaitForWaiting(1));
    EXPECT_FALSE(Drop(*MakeMime(other)));
    form.PopupMenu1Popup();
    EXPECT_FALSE(form.Paste1->isEnabled());
    Paste(other, false);
    EXPECT_EQ(SourceRowTexts(0), QStringList{QString::fromStdString(source)});

    files.Open();
    ASSERT_TRUE(WaitForWorkersToEnd());
    form.Timer1Timer();
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_TRUE(Drop(*MakeMime(other)));
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 2);
}

TEST_F(SourceDropTest, CtrlCCopiesTheSelectedRowsPathsInListOrder) {
    TForm1& form = MakeForm();
    ShowActive();
    for (const char* path :
         {"/m/a.img", "/m/b.img", "/run/user/0/gvfs/smb-share:server=n,share=s/c.img"})
        form.AddSourceRow(path);
    form.ListView1->topLevelItem(2)->setSelected(true);
    form.ListView1->topLevelItem(0)->setSelected(true);
    form.ListView1->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.ListView1->hasFocus(); }, 5000));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(form.ListView1, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "/m/a.img\n/run/user/0/gvfs/smb-share:server=n,share=s/c.img");

    // What was copied pastes back as the same rows.
    QTest::keyClick(form.ListView1, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 5);
    EXPECT_EQ(SourceRowTexts(0).mid(3),
              (QStringList{"/m/a.img", "/run/user/0/gvfs/smb-share:server=n,share=s/c.img"}));
}

// Run by share_address_test.py with one share of the host bench mounted by
// gvfs: its address, pasted, lists the path of the desktop's FUSE mount.
TEST_F(SourceDropTest, APastedShareAddressListsItsMountsPath) {
    const char* uri = std::getenv("TAVREL_SHARE_URI");
    const char* path = std::getenv("TAVREL_SHARE_PATH");
    if (!uri || !path) GTEST_SKIP() << "run by share_address_test.py";
    MakeForm();
    const SeenBox box = PressAndAnswerBox([&] { Paste({{}, {}, QString::fromUtf8(uri)}, false); });
    EXPECT_FALSE(box.Seen) << box.Text.toStdString();
    EXPECT_EQ(SourceRowTexts(0), QStringList{QString::fromUtf8(path)});
}

}  // namespace
}  // namespace tavrel::test
