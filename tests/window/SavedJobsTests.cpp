// The saved jobs list: listing, Load, Delete and when the menu is offered.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <filesystem>

#include "GatedFiles.h"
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
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/b.bin.tmp"));
    EXPECT_EQ(ReadFile(DataDir() + "/b.bin"), "finished copy");
}

// A hand-edited or foreign job file can hold a block size that no run can
// use. Go says why it refuses it, and the setting stays open to change.
TEST_F(SavedJobsTest, ALoadedBlockSizeThatGoRefusesCanBeChanged) {
    WriteFile(DataDir() + "/tavrel.ini",
              "[Job_1]\r\nsrcn=1\r\ncs2=256\r\nsrc_0=" + Path("a.bin") +
                  "\r\n[Job_2]\r\nsrcn=1\r\ncs2=0\r\nsrc_0=" + Path("a.bin") + "\r\n");
    WriteFile(Path("a.bin"), Pattern(1000));
    TForm1& form = MakeForm();
    const struct {
        int Row;
        int BlockKb;
        bool Changeable;
    } loads[] = {{0, 256, false}, {1, 0, true}, {0, 256, false}, {1, 0, true}};
    for (const auto& load : loads) {
        Select(load.Row);
        form.Load1->trigger();
        EXPECT_EQ(form.CSpinEdit2->value(), load.BlockKb) << load.Row;
        EXPECT_EQ(form.CSpinEdit2->isEnabled(), load.Changeable) << load.Row;
    }
    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_TRUE(box.Text.contains("block size")) << box.Text.toStdString();
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_TRUE(form.CSpinEdit2->isEnabled());

    form.CSpinEdit2->setValue(64);
    form.Button1->click();
    EXPECT_EQ(form.Button1->text(), "Cancel");
    EXPECT_FALSE(form.CSpinEdit2->isEnabled());
    ASSERT_TRUE(WaitForWorkersToEnd());
    form.Timer1Timer();
    EXPECT_EQ(ReadFile(DataDir() + "/a.bin"), Pattern(1000));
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

// The last worker has ended but the run has not (its ending tick has not
// come, or the run was paused in that moment): Load and Delete are offered.
// Deleting the run's own job keeps its .tmp while the run still owns it and
// removes it once the run has ended; a loaded job is left as it was.
struct EndingRun {
    const char* Id;
    bool Paused;
    bool Complete;
};

class EndingRunTest : public SavedJobsTest, public ::testing::WithParamInterface<EndingRun> {};

TEST_P(EndingRunTest, LoadAndDeleteBeforeTheRunHasEnded) {
    GatedFiles files;
    run_.Files = &files;
    TForm1& form = MakeForm();
    ASSERT_EQ(form.JobSection(), "Job_3");
    const std::string data = Pattern(200000);
    WriteFile(Path("data.bin"), data);
    form.AddSourceRow(Path("data.bin"));
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);
    form.Button1->click();
    ASSERT_TRUE(files.WaitForWaiting(1));
    form.Timer1Timer();
    if (!GetParam().Complete) form.Button1->click();  // Cancel: one block of four
    files.Open();
    ASSERT_TRUE(WaitForWorkersToEnd());
    if (GetParam().Paused) form.Button2->click();

    form.PopupMenu2Popup();
    ASSERT_TRUE(form.Load1->isEnabled());
    ASSERT_TRUE(form.Delete2->isEnabled());
    ASSERT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "3:data.bin", "5:a.bin"}));
    Select(2);
    form.Delete2->trigger();
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "5:a.bin"}));
    EXPECT_TRUE(std::filesystem::exists(DataDir() + "/data.bin.tmp"));  // still the run's
    Select(1);
    form.Load1->trigger();
    EXPECT_EQ(form.JobSection(), "Job_2");
    EXPECT_EQ(SourceRowTexts(0), (QStringList{"/x/b.bin"}));

    if (GetParam().Paused) form.Button2->click();
    form.Timer1Timer();
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_EQ(form.Panel(0)->text() == "Completed", GetParam().Complete);
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/data.bin.tmp"));
    EXPECT_EQ(std::filesystem::exists(DataDir() + "/data.bin"), GetParam().Complete);
    if (GetParam().Complete) {
        EXPECT_EQ(ReadFile(DataDir() + "/data.bin"), data);
    }
    EXPECT_EQ(form.JobSection(), "Job_2");
    EXPECT_EQ(form.Jobs()->ReadString("Job_2", "src_0", ""), "/x/b.bin");
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:a.bin", "2:b.bin", "5:a.bin"}));
}

INSTANTIATE_TEST_SUITE_P(States, EndingRunTest,
                         ::testing::Values(EndingRun{"Cancelled", false, false},
                                           EndingRun{"CancelledThenPaused", true, false},
                                           EndingRun{"Complete", false, true},
                                           EndingRun{"CompleteThenPaused", true, true}),
                         [](const ::testing::TestParamInfo<EndingRun>& param) {
                             return std::string(param.param.Id);
                         });

}  // namespace
}  // namespace tavrel::test
