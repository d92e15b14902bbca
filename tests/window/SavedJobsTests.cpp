// The saved jobs list: listing, Load, Delete and when the menu is offered.
#include <QAction>
#include <QTreeWidget>

#include "JobFile.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

class SavedJobsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        WriteFile(DataDir() + "/tavrel.ini",
                  "[Job_1]\r\nzl=100\r\nzh=0\r\nsrcn=3\r\ncs1=2000\r\ncs2=256\r\n"
                  "fname=a.bin\r\nsrc_0=/x/a.bin\r\nsrc_1=/y/a.bin\r\nsrc_2=/z/a.bin\r\n"
                  "[Job_2]\r\nsrcn=1\r\nfname=b.bin\r\nsrc_0=/x/b.bin\r\n"
                  "[Job_3]\r\n"
                  "[Job_5]\r\nfname=a.bin\r\n"
                  "[Job_128]\r\nfname=late.bin\r\n");
    }

    void Select(int row) { form_->ListView2->setCurrentItem(form_->ListView2->topLevelItem(row)); }
};

TEST_F(SavedJobsTest, ListsJobsWithKeysUpTo127InOrder) {
    TForm1& form = MakeForm();
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "5:a.bin"}));
    // Job_3 holds no key: it is free and becomes the current job.
    EXPECT_EQ(form.JobSection(), "Job_3");
}

TEST_F(SavedJobsTest, LoadPutsTheJobBackIntoTheWindow) {
    TForm1& form = MakeForm();
    form.AddSourceRow("/old");
    Select(0);
    form.Load1->trigger();
    EXPECT_EQ(form.JobSection(), "Job_1");
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/x/a.bin", "/y/a.bin", "/z/a.bin"}));
    EXPECT_EQ(SourceRowTexts(1), (QStringList{"", "", ""}));
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"", "", ""}));
    EXPECT_EQ(form.CSpinEdit1->value(), 2000);
    EXPECT_EQ(form.CSpinEdit2->value(), 256);
    EXPECT_FALSE(form.CSpinEdit2->isEnabled());
    EXPECT_TRUE(form.CSpinEdit1->isEnabled());

    // Missing "cs1" and "cs2" give 5000 and 4096.
    Select(1);
    form.Load1->trigger();
    EXPECT_EQ(form.JobSection(), "Job_2");
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/x/b.bin"}));
    EXPECT_EQ(form.CSpinEdit1->value(), 5000);
    EXPECT_EQ(form.CSpinEdit2->value(), 4096);
    EXPECT_FALSE(form.CSpinEdit2->isEnabled());
    // Load leaves the saved jobs list as it was.
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "5:a.bin"}));
}

TEST_F(SavedJobsTest, LoadAndDeleteWithNoSelectionDoNothing) {
    TForm1& form = MakeForm();
    form.AddSourceRow("/kept");
    form.ListView2->clearSelection();
    form.Load1->trigger();
    form.Delete2->trigger();
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/kept"}));
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "5:a.bin"}));
    EXPECT_TRUE(form.CSpinEdit2->isEnabled());
}

TEST_F(SavedJobsTest, DeleteRemovesOnlyTheSelectedJob) {
    TForm1& form = MakeForm();
    WriteFile(DataDir() + "/b.bin.tmp", "partial");
    WriteFile(DataDir() + "/b.bin", "finished copy");
    Select(1);
    form.Delete2->trigger();
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "5:a.bin"}));
    EXPECT_FALSE(form.Jobs()->SectionExists("Job_2"));
    EXPECT_EQ(form.Jobs()->ReadString("Job_5", "fname", ""), "a.bin");
    EXPECT_EQ(ReadFile(DataDir() + "/b.bin"), "finished copy");
}

TEST_F(SavedJobsTest, MenuIsOfferedExactlyWhenNoWorkerIsAlive) {
    TForm1& form = MakeForm();
    Select(0);
    for (const int workers : {1, 3, 0}) {
        run_.ActiveWorkers.store(workers);
        form.PopupMenu2Popup();
        EXPECT_EQ(form.Load1->isEnabled(), workers == 0) << workers;
        EXPECT_EQ(form.Delete2->isEnabled(), workers == 0) << workers;
        // A disabled item does not run.
        form.Load1->trigger();
        EXPECT_EQ(form.JobSection(), workers == 0 ? "Job_1" : "Job_3") << workers;
    }
}

}  // namespace
}  // namespace tavrel::test
