// The source list: Add through the file dialog, Delete, and the Ins and Del
// keys that act only while the list has the focus and no worker is alive.
#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <thread>

#include "SourceFileDialog.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

using SourceListTest = WindowTest;

// Answers the file dialog: puts each text into its name field in turn and
// presses Open, as a user would (a folder opens it and the dialog stays);
// cancels it when `texts` is empty. `selected` is a file selected in the
// dialog's view first, as by a click.
std::unique_ptr<ModalAnswer> AnswerFileDialog(std::vector<std::string> texts, bool& opened,
                                              std::string selected = {}) {
    return std::make_unique<ModalAnswer>([texts, selected, &opened](QWidget* modal) {
        auto* dialog = dynamic_cast<SourceFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        opened = true;
        if (texts.empty()) {
            dialog->reject();
            return;
        }
        if (!selected.empty()) dialog->selectFile(QString::fromStdString(selected));
        // A box the dialog opens over itself ("File not found") is closed, so
        // that the Add fails instead of waiting for ever.
        QTimer boxCloser;
        boxCloser.setInterval(10);
        QObject::connect(&boxCloser, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->reject();
        });
        boxCloser.start();
        for (const std::string& text : texts) {
            dialog->NameField()->setText(QString::fromStdString(text));
            dialog->accept();
            if (!dialog->isVisible()) return;
        }
        dialog->reject();
    });
}

std::unique_ptr<ModalAnswer> AnswerFileDialog(const std::string& path, bool& opened) {
    return AnswerFileDialog(path.empty() ? std::vector<std::string>{} : std::vector{path}, opened);
}

TEST_F(SourceListTest, AddAppendsRowsWithEmptyTextsAndCancelChangesNothing) {
    TForm1& form = MakeForm();
    const std::string source = Path("copy.bin");
    WriteFile(source, "abc");
    for (int i = 0; i < 2; ++i) {
        bool opened = false;
        auto answer = AnswerFileDialog(source, opened);
        form.Add1->trigger();
        EXPECT_TRUE(opened);
    }
    bool opened = false;
    auto cancel = AnswerFileDialog("", opened);
    form.Add1->trigger();
    EXPECT_TRUE(opened);

    const QString path = QString::fromStdString(source);
    EXPECT_EQ(SourceRowTexts(0), (QStringList{path, path}));
    EXPECT_EQ(SourceRowTexts(1), (QStringList{"", ""}));
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"", ""}));
}

// One dialog serves every Add. Whatever is put into its name field is the
// path listed: never a file that an earlier Add, or a click, left selected.
TEST_F(SourceListTest, AddListsExactlyThePathInTheNameField) {
    TForm1& form = MakeForm();
    for (int n = 1; n <= 4; ++n) {
        std::filesystem::create_directories(Path("dir" + std::to_string(n)));
        WriteFile(Path("dir" + std::to_string(n) + "/same.bin"), "x");
    }
    form.OpenDialog1->setDirectory(QString::fromStdString(Path("dir2")));
    const std::string home = QDir::homePath().toStdString();
    const struct {
        std::vector<std::string> Texts;  // put into the name field in turn
        std::string Selected;            // selected in the view beforehand
        std::string Listed;
    } cases[] = {
        {{Path("dir1/same.bin")}, "", Path("dir1/same.bin")},
        {{Path("dir2/same.bin")}, "", Path("dir2/same.bin")},
        {{Path("dir3/same.bin")}, "", Path("dir3/same.bin")},
        {{Path("dir4/same.bin")}, "", Path("dir4/same.bin")},
        {{Path("dir3/same.bin")}, Path("dir2/same.bin"), Path("dir3/same.bin")},
        // A share that is down right now: Go finds out.
        {{Path("offline/share.bin")}, "", Path("offline/share.bin")},
        // Names and relative paths are taken in the folder shown.
        {{"same.bin"}, "", Path("dir2/same.bin")},
        {{"../dir4/same.bin"}, "", Path("dir2/../dir4/same.bin")},
        {{"a \"quoted\" name.bin"}, "", Path("dir2/a \"quoted\" name.bin")},
        {{"~/later.bin"}, "", home + "/later.bin"},
        // A folder opens it; the dialog stays, and a name is taken there.
        {{Path("dir3"), "same.bin"}, "", Path("dir3/same.bin")},
    };
    QStringList listed;
    for (const auto& c : cases) {
        bool opened = false;
        auto answer = AnswerFileDialog(c.Texts, opened, c.Selected);
        form.Add1->trigger();
        ASSERT_TRUE(opened);
        listed << QString::fromStdString(c.Listed);
    }
    EXPECT_EQ(SourceRowTexts(0), listed);
    // The dialog keeps the folder it showed last, and its caption.
    EXPECT_EQ(form.OpenDialog1->directory().absolutePath().toStdString(), Path("dir3"));
    EXPECT_EQ(form.OpenDialog1->windowTitle(), "Open");
}

TEST_F(SourceListTest, AddRefusesAPathTheJobFileCannotHold) {
    TForm1& form = MakeForm();
    const std::string source = Path("line\nbreak.bin");
    WriteFile(source, "abc");
    bool opened = false;
    auto answer = AnswerFileDialog(source, opened);
    // The refusal box opens after the dialog has closed.
    SeenBox refusal;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || refusal.Seen) return;
        refusal.Seen = true;
        refusal.Title = box->windowTitle();
        refusal.Text = box->text();
        box->accept();
    });
    poll.start();
    form.Add1->trigger();
    poll.stop();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(refusal.Seen);
    EXPECT_EQ(refusal.Title, "Tavrel");
    EXPECT_TRUE(refusal.Text.contains("line break")) << refusal.Text.toStdString();
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 0);
}

TEST_F(SourceListTest, DelWithTheFocusOnTheListRemovesOnlyTheSelectedRow) {
    TForm1& form = MakeForm();
    ShowActive();
    for (const char* path : {"/a", "/b", "/c"}) form.AddSourceRow(path);
    form.ListView1->topLevelItem(0)->setText(2, "Done");
    form.ListView1->topLevelItem(2)->setText(2, "Wait");
    form.ListView1->setCurrentItem(form.ListView1->topLevelItem(1));
    form.ListView1->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.ListView1->hasFocus(); }, 5000));

    QTest::keyClick(form.ListView1, Qt::Key_Delete);
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/a", "/c"}));
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"Done", "Wait"}));

    // No row is selected after a delete, so a Del held down removes one row.
    EXPECT_TRUE(form.ListView1->selectedItems().isEmpty());
    QTest::keyClick(form.ListView1, Qt::Key_Delete, Qt::NoModifier);
    QTest::keyClick(form.ListView1, Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/a", "/c"}));
    form.Delete1->trigger();
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 2);
}

TEST_F(SourceListTest, InsWithTheFocusOnTheListOpensTheDialog) {
    TForm1& form = MakeForm();
    ShowActive();
    const std::string source = Path("copy.bin");
    WriteFile(source, "abc");
    form.ListView1->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.ListView1->hasFocus(); }, 5000));
    bool opened = false;
    auto answer = AnswerFileDialog(source, opened);
    QTest::keyClick(form.ListView1, Qt::Key_Insert);
    EXPECT_TRUE(opened);
    EXPECT_EQ(SourceRowTexts(0), (QStringList{QString::fromStdString(source)}));
}

TEST_F(SourceListTest, InsAndDelDoNothingWithTheFocusElsewhere) {
    TForm1& form = MakeForm();
    ShowActive();
    for (const char* path : {"/a", "/b"}) form.AddSourceRow(path);
    form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
    for (QWidget* focus :
         {static_cast<QWidget*>(form.CSpinEdit1), static_cast<QWidget*>(form.Button1),
          static_cast<QWidget*>(form.ListView2)}) {
        focus->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([focus] { return focus->hasFocus(); }, 5000));
        bool opened = false;
        auto answer = AnswerFileDialog("", opened);
        QTest::keyClick(focus, Qt::Key_Insert);
        QTest::keyClick(focus, Qt::Key_Delete);
        EXPECT_FALSE(opened) << focus->objectName().toStdString();
        EXPECT_EQ(form.ListView1->topLevelItemCount(), 2) << focus->objectName().toStdString();
    }
}

TEST_F(SourceListTest, ReportsForRemovedRowsAreDropped) {
    TForm1& form = MakeForm();
    const std::string first = Path("first.bin");
    WriteFile(first, Pattern(3000));
    form.AddSourceRow(first);
    form.AddSourceRow(first);
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(1);
    form.Button1Click();
    ASSERT_EQ(form.Button1->text(), "Cancel");
    // No event is processed while waiting: every text is still queued when
    // the first row goes.
    for (int i = 0; i < 30000 && run_.ActiveWorkers.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run_.ActiveWorkers.load(), 0);
    form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
    form.Delete1Click();
    form.AddSourceRow("/new");
    QCoreApplication::processEvents();
    EXPECT_EQ(SourceRowTexts(0), (QStringList{QString::fromStdString(first), "/new"}));
    EXPECT_EQ(SourceRowTexts(2).last(), "");
    EXPECT_EQ(SourceRowTexts(2).first(), "Done");
    form.Timer1Timer();
    EXPECT_EQ(form.Button1->text(), "Go");
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

// Workers report far faster than anyone reads; the window must never fall
// behind by more than one text per row, and the last text reported wins.
TEST_F(SourceListTest, AFloodOfReportsEndsWithEachRowsLastTexts) {
    TForm1& form = MakeForm();
    constexpr int kRows = 4;
    constexpr int kReports = 50000;
    for (int i = 0; i < kRows; ++i) form.AddSourceRow("/row" + std::to_string(i));
    std::vector<SourceRow> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back(form.MakeSourceRow(form.ListView1->topLevelItem(i)));

    std::vector<std::thread> workers;
    for (int i = 0; i < kRows; ++i)
        workers.emplace_back([&rows, i] {
            for (int n = 1; n <= kReports; ++n) {
                rows[i].ReportRead(std::to_string(n * (i + 1)));
                rows[i].ReportState(n % 2 ? "Copy" : "Wait");
            }
            rows[i].ReportState("Done");
        });
    for (std::thread& worker : workers) worker.join();
    QCoreApplication::processEvents();

    EXPECT_EQ(SourceRowTexts(1), (QStringList{"50000", "100000", "150000", "200000"}));
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"Done", "Done", "Done", "Done"}));
}

}  // namespace
}  // namespace tavrel::test
