// Runs that end with the window in front or not, for desktop_notice_test.py,
// which runs these on a private session bus and reads what reached the bus:
// the taskbar entry's progress on every tick, and a notification at the end
// only while the window is not active. Skipped outside that script, so that
// a developer's own desktop is never sent notifications.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "GatedFiles.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

class DesktopNoticeTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (!std::getenv("TAVREL_NOTICE_BUS")) GTEST_SKIP() << "run by desktop_notice_test.py";
    }

    // Starts a job for `name` whose worker waits at its source until a few
    // ticks have shown its progress, then lets the ticks end it.
    void RunToTheEnd(TForm1& form, const std::string& name,
                     const std::function<void()>& beforeTheEnd = {}) {
        run_.Files = &files_;
        WriteFile(Path(name), Pattern(300000));
        form.AddSourceRow(Path(name));
        form.CSpinEdit1->setValue(0);
        form.CSpinEdit2->setValue(64);
        form.Button1->click();
        ASSERT_EQ(form.Button1->text(), "Cancel");
        ASSERT_TRUE(files_.WaitForWaiting(1));
        QTest::qWait(1200);  // two ticks or more show the run at 0 %
        if (beforeTheEnd) beforeTheEnd();
        files_.Open();
        ASSERT_TRUE(QTest::qWaitFor([&form] { return form.Button1->text() == "Go"; }, 30000));
    }

    GatedFiles files_;
};

TEST_F(DesktopNoticeTest, ACompletedRunNotifiesWhileTheWindowIsNotActive) {
    TForm1& form = MakeForm();
    RunToTheEnd(form, "done.bin");
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
}

TEST_F(DesktopNoticeTest, ARunThatCannotFinishSaysWhy) {
    TForm1& form = MakeForm();
    const SeenBox box = PressAndAnswerBox([&] {
        RunToTheEnd(form, "taken.bin", [&] { WriteFile(DataDir() + "/taken.bin", "in the way"); });
    });
    EXPECT_TRUE(box.Seen);
}

TEST_F(DesktopNoticeTest, AFileThatDoesNotMatchItsChecksumSaysSo) {
    TForm1& form = MakeForm();
    WriteFile(Path("SHA256SUMS"), std::string(64, '0') + "  mismatch.bin\n");
    const SeenBox box = PressAndAnswerBox([&] { RunToTheEnd(form, "mismatch.bin"); });
    EXPECT_TRUE(box.Text.startsWith("The assembled file does not match")) << box.Text.toStdString();
}

TEST_F(DesktopNoticeTest, NoNotificationWhileTheWindowIsActive) {
    TForm1& form = MakeForm();
    ShowActive();
    RunToTheEnd(form, "active.bin");
    EXPECT_TRUE(form.isActiveWindow());
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
}

}  // namespace
}  // namespace tavrel::test
