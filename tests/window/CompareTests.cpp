// "Compare sources" in the source list's menu: a setting of the job that
// Load reads and Go writes, and the message of a run whose sources disagree.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "JobFile.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

using CompareWindowTest = WindowTest;

TEST_F(CompareWindowTest, TheItemComesLastAndIsOfferedWhenIdle) {
    TForm1& form = MakeForm();
    QList<QAction*> items;
    for (QAction* action : form.PopupMenu1->actions())
        if (!action->isSeparator()) items << action;
    // The last item, after the editing commands.
    ASSERT_GE(items.size(), 3);
    EXPECT_EQ(items[0], form.Add1);
    EXPECT_EQ(items[1], form.Delete1);
    EXPECT_EQ(items.back(), form.Compare1);
    EXPECT_EQ(form.Compare1->text(), "Compare sources");
    EXPECT_TRUE(form.Compare1->isCheckable());
    EXPECT_FALSE(form.Compare1->isChecked());
    form.PopupMenu1Popup();
    EXPECT_TRUE(form.Compare1->isEnabled());
}

// Go with two sources that disagree on one block: the run ends incomplete
// and says where; the job keeps the setting, and Load brings it back.
TEST_F(CompareWindowTest, TheSettingIsKeptThroughGoAndLoad) {
    TForm1& form = MakeForm();
    const std::string good = Pattern(64 * 1024 * 3);
    std::string other = good;
    other[70000] ^= 1;
    const std::string a = sources_.path().toStdString() + "/a";
    const std::string b = sources_.path().toStdString() + "/b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    WriteFile(a + "/data.bin", good);
    WriteFile(b + "/data.bin", other);
    form.AddSourceRow(a + "/data.bin");
    form.AddSourceRow(b + "/data.bin");
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);
    form.Compare1->setChecked(true);
    form.Button1->click();
    form.PopupMenu1Popup();
    EXPECT_FALSE(form.Compare1->isEnabled());
    ASSERT_TRUE(WaitForWorkersToEnd());
    const SeenBox box = PressAndAnswerBox([&] { form.Timer1Timer(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_TRUE(box.Text.contains("Sources disagree at offset 65536")) << box.Text.toStdString();
    EXPECT_EQ(form.Button1->text(), "Go");

    JobFile jobs(DataDir() + "/tavrel.ini");
    const std::string section = form.JobSection();
    EXPECT_EQ(jobs.ReadString(section, "compare", ""), "1");
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_65536", 0), 0);
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_0", 0), 65536);

    form.Compare1->setChecked(false);
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1->trigger();
    EXPECT_TRUE(form.Compare1->isChecked());
}

}  // namespace
}  // namespace tavrel::test
