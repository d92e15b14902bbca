// The source list: Add through the file dialog, Delete, and the Ins and Del
// keys that act only while the list has the focus and no worker is alive.
#include <QAction>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <thread>

#include "WindowFixture.h"

namespace tavrel::test {
namespace {

using SourceListTest = WindowTest;

// Picks `path` in the file dialog, or cancels it when `path` is empty.
std::unique_ptr<ModalAnswer> AnswerFileDialog(const std::string& path, bool& opened) {
    return std::make_unique<ModalAnswer>([path, &opened](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        opened = true;
        if (path.empty()) {
            dialog->reject();
            return;
        }
        // As a user would: the full path typed into the name field, then Enter.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        name->setText(QString::fromStdString(path));
        static_cast<QDialog*>(dialog)->accept();
    });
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

    // Nothing selected: nothing goes.
    form.ListView1->clearSelection();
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
