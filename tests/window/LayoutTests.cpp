// The window's controls: places, texts, settings, names and tab order.
#include <QAction>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include "LinkLabel.h"
#include "LinkOpener.h"
#include "SourceFileDialog.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// Builds the main window through the fixture and compares its widgets with literal values: places,
// captions, fonts, start settings, accessible names, focus order and link clicks. A table pairs
// object names with rectangles, and the first test finds each widget by its name, so renaming or
// moving a control must be matched here. Tests that measure pixels or text show the form first;
// the others read the form's members straight after MakeForm.
struct Box {
    const char* Name;
    QRect Geometry;
};

// Rectangles are x, y, width, height inside the form. StatusBar1 ends at y 255 + 19 = 274, the
// form's height, and ProgressBar1 at x 400 + 139 = 539, its width.
const Box kControls[] = {
    {"ListView1", {0, 0, 425, 193}},       {"ListView2", {432, 0, 105, 193}},
    {"Label1", {16, 208, 128, 13}},        {"CSpinEdit1", {152, 200, 81, 22}},
    {"Label2", {240, 208, 25, 13}},        {"Label3", {16, 232, 79, 13}},
    {"CSpinEdit2", {152, 224, 81, 22}},    {"Label4", {240, 232, 33, 13}},
    {"Button1", {280, 200, 75, 25}},       {"Button2", {280, 224, 75, 25}},
    {"Label5", {490, 200, 45, 13}},        {"Label6", {426, 216, 109, 13}},
    {"Label7", {440, 232, 97, 13}},        {"StatusBar1", {0, 255, 401, 19}},
    {"ProgressBar1", {400, 257, 139, 17}},
};

using LayoutTest = WindowTest;

TEST_F(LayoutTest, EveryControlSitsAtItsPixels) {
    TForm1& form = MakeForm();
    form.show();
    EXPECT_EQ(form.size(), QSize(539, 274));
    // Equal minimum and maximum sizes mean the user cannot resize the window, which suits controls
    // placed at fixed pixels.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.windowTitle(), "Tavrel");
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    for (const Box& box : kControls) {
        // findChild also searches nested widgets, so the parent is checked as well: geometry()
        // counts from the parent's corner and matches the table just for direct children of the
        // form.
        auto* widget = form.findChild<QWidget*>(box.Name);
        ASSERT_NE(widget, nullptr) << box.Name;
        EXPECT_EQ(widget->parentWidget(), &form) << box.Name;
        EXPECT_EQ(widget->geometry(), box.Geometry) << box.Name;
    }
    // Three panels: 100 pixels, 200 pixels and the rest of the bar.
    const QRect panels[] = {{0, 0, 100, 19}, {100, 0, 200, 19}, {300, 0, 101, 19}};
    // The widths 100, 200 and 101 add up to the 401 pixels of StatusBar1, so the third panel
    // starts at 300 and ends with the bar.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(form.Panel(i)->geometry(), panels[i]) << i;
}

TEST_F(LayoutTest, EveryLabelTextFitsItsBox) {
    TForm1& form = MakeForm();
    form.show();
    // Labels nested inside other widgets are left out by the direct-children search.
    for (QLabel* label : form.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        const QFontMetrics metrics(label->font());
        EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width())
            << label->objectName().toStdString() << " \"" << label->text().toStdString() << "\"";
        // One pixel of slack: a label 13 pixels high accepts a font up to 14 pixels high. The
        // width above has no such slack.
        EXPECT_LE(metrics.height(), label->height() + 1) << label->objectName().toStdString();
    }
    // QFontInfo tells which font was really found, not just which was asked for. The text widths
    // above depend on it, so a machine without this font fails here by name.
    EXPECT_EQ(QFontInfo(form.font()).family(), "DejaVu Sans Condensed");
}

TEST_F(LayoutTest, TextsAndSettingsAtStart) {
    TForm1& form = MakeForm();
    EXPECT_EQ(form.Label1->text(), "Pause host after read error:");
    EXPECT_EQ(form.Label2->text(), "msec");
    EXPECT_EQ(form.Label3->text(), "Read block size:");
    EXPECT_EQ(form.Label4->text(), "KBytes");
    EXPECT_EQ(form.Label5->text(), "v1.0 beta");
    EXPECT_EQ(form.Label5->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_TRUE(form.Label6->text().startsWith(' '));
    EXPECT_TRUE(form.Label6->font().underline());
    EXPECT_EQ(form.Label6->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(form.Label7->font().underline());

    EXPECT_EQ(form.CSpinEdit1->value(), 5000);
    EXPECT_EQ(form.CSpinEdit1->singleStep(), 1);
    EXPECT_EQ(form.CSpinEdit2->value(), 1024);
    EXPECT_EQ(form.CSpinEdit2->singleStep(), 64);
    // The block size has the one tool tip of the window's controls.
    EXPECT_EQ(form.CSpinEdit2->toolTip(), "Changing this option for loaded job will discard it!");
    // The search stops at the form's own children, so the three panels are appended by hand to be
    // checked too.
    QList<QWidget*> controls = form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = 0; i < 3; ++i) controls << form.Panel(i);
    for (QWidget* widget : controls) {
        if (widget == form.CSpinEdit2) continue;
        EXPECT_TRUE(widget->toolTip().isEmpty()) << widget->objectName().toStdString();
    }

    EXPECT_EQ(form.Timer1->interval(), 500);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(form.ProgressBar1->minimum(), 0);
    EXPECT_EQ(form.ProgressBar1->maximum(), 100);
    // One file, any path: a source may be offline when it is added.
    EXPECT_EQ(form.OpenDialog1->fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(form.OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(form.OpenDialog1->windowTitle(), "Open");
    // Both ways of having no filter pass: an empty list (or empty entries), and the single entry
    // "All Files (*)".
    EXPECT_TRUE(form.OpenDialog1->nameFilters().join("").isEmpty() ||
                form.OpenDialog1->nameFilters() == QStringList{"All Files (*)"});

    ASSERT_EQ(form.ListView1->columnCount(), 3);
    EXPECT_EQ(form.ListView1->headerItem()->text(0), "Path");
    EXPECT_EQ(form.ListView1->headerItem()->text(1), "Read");
    EXPECT_EQ(form.ListView1->headerItem()->text(2), "State");
    // The two narrow columns take 160 of the list's 425 pixels. The width of the Path column is
    // not pinned here.
    EXPECT_EQ(form.ListView1->header()->sectionSize(1), 80);
    EXPECT_EQ(form.ListView1->header()->sectionSize(2), 80);
    EXPECT_FALSE(form.ListView1->header()->sectionsClickable());
    EXPECT_EQ(form.ListView1->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(form.ListView1->selectionBehavior(), QAbstractItemView::SelectRows);
    ASSERT_EQ(form.ListView2->columnCount(), 1);
    EXPECT_EQ(form.ListView2->headerItem()->text(0), "Saved jobs");

    EXPECT_EQ(form.Add1->text(), "Add");
    EXPECT_EQ(form.Add1->shortcut(), QKeySequence(Qt::Key_Insert));
    EXPECT_EQ(form.Delete1->text(), "Delete");
    EXPECT_EQ(form.Delete1->shortcut(), QKeySequence(Qt::Key_Delete));
    EXPECT_EQ(form.Load1->text(), "Load");
    EXPECT_TRUE(form.Load1->shortcut().isEmpty());
    EXPECT_EQ(form.Delete2->text(), "Delete");
    // Delete1 and Delete2 share a caption, but the Del key belongs to Delete1 alone.
    EXPECT_TRUE(form.Delete2->shortcut().isEmpty());
}

TEST_F(LayoutTest, NamesForScreenReaders) {
    TForm1& form = MakeForm();
    // Looked up as QObject because actions and the timer are not widgets.
    for (const char* name : {"PopupMenu1", "PopupMenu2", "Add1", "Delete1", "Load1", "Delete2",
                             "Timer1", "OpenDialog1"})
        EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.ListView1->accessibleName(), "Sources");
    EXPECT_EQ(form.ListView2->accessibleName(), "Saved jobs");
    // A spin box has no caption of its own, so it is named after the label beside it. Comparing
    // with the label's text keeps the two in step when the wording changes.
    EXPECT_EQ(form.CSpinEdit1->accessibleName(), form.Label1->text());
    EXPECT_EQ(form.CSpinEdit2->accessibleName(), form.Label3->text());
    // Controls with their own text keep it as their name.
    for (QWidget* own : {static_cast<QWidget*>(form.Button1), static_cast<QWidget*>(form.Label5),
                         static_cast<QWidget*>(form.Panel(0))})
        EXPECT_TRUE(own->accessibleName().isEmpty()) << own->objectName().toStdString();
}

// Walks the focus chain once round from ListView1 and notes the expected widgets in the order they
// are met. Others in the chain are passed over, so this proves the relative order, not that
// nothing lies between.
TEST_F(LayoutTest, TabOrder) {
    TForm1& form = MakeForm();
    const QWidget* expected[] = {form.ListView1, form.CSpinEdit1, form.CSpinEdit2,
                                 form.Button1,   form.Button2,    form.ListView2};
    std::vector<const QWidget*> order;
    QWidget* widget = form.ListView1;
    // The chain is a ring, so the loop tests after its first step; testing before it would end the
    // walk at once.
    do {
        for (const QWidget* named : expected)
            if (widget == named && std::find(order.begin(), order.end(), named) == order.end())
                order.push_back(named);
        widget = widget->nextInFocusChain();
    } while (widget != form.ListView1);
    EXPECT_EQ(order, std::vector<const QWidget*>(std::begin(expected), std::end(expected)));
    // The chain also holds widgets that refuse focus, so being skipped by Tab is checked through
    // the policy instead.
    for (QWidget* label : form.findChildren<QLabel*>())
        EXPECT_EQ(label->focusPolicy(), Qt::NoFocus) << label->objectName().toStdString();
}

TEST_F(LayoutTest, LinksOpenTheirTargetsAndBetaLabelDoesNothing) {
    TForm1& form = MakeForm();
    LinkOpener opener;
    // Links of this scheme now go to the opener's slot, found by its name, instead of starting a
    // browser. The slot's name and this string must stay the same.
    QDesktopServices::setUrlHandler("https", &opener, "Open");
    QDesktopServices::setUrlHandler("mailto", &opener, "Open");
    QTest::mouseClick(form.Label5, Qt::LeftButton);
    QTest::mouseClick(form.Label6, Qt::LeftButton);
    QTest::mouseClick(form.Label7, Qt::LeftButton);
    // The handlers are registered for the whole process, so they are taken out before later tests
    // run.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
    // Exactly two entries in click order: Label5 added none, Label6 gave the web address and
    // Label7 the mail link.
    EXPECT_EQ(opener.Opened, (QList<QUrl>{QUrl(kWebAddress), QUrl(kMailLink)}));
    EXPECT_EQ(form.Button1->text(), "Go");
}

}  // namespace
}  // namespace tavrel::test
