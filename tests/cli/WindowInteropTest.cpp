// The window and tavrel-copy share their jobs: a job started in one,
// cancelled, then loaded and finished in the other, byte for byte. The
// window runs offscreen, driven through TForm1 as a person would drive it.
#include <signal.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "ChecksumDialog.h"
#include "CliFixture.h"
#include "Digest.h"
#include "RunState.h"
#include "RunTick.h"
#include "Unit1.h"

namespace tavrel::test {
namespace {

class WindowInteropTest : public CliTest {
protected:
    // Presses Go or Cancel.
    void Press() { form->Button1->click(); }
    bool Idle() const { return form->Button1->text() == "Go"; }
    // Lets the window run (its timer ticks) until `done` holds: a generous
    // guard, as a busy machine can take minutes for a job of 4 KiB blocks.
    static bool RunWindowUntil(const std::function<bool()>& done) {
        return QTest::qWaitFor(done, 400000);
    }
    QStringList SavedJobs() const {
        QStringList captions;
        for (int i = 0; i < form->ListView2->topLevelItemCount(); ++i)
            captions << form->ListView2->topLevelItem(i)->text(0);
        return captions;
    }

    RunState run;
    std::unique_ptr<TForm1> form;
};

TEST_F(WindowInteropTest, StartedByTheCommandFinishedByTheWindow) {
    const std::string bytes = PatternBytes(32 << 20, 61);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const pid_t pid = Spawn(InData({"--events", "--block-size=4", "--pause=0", src}));
    ASSERT_TRUE(WaitForOut("row 0 read 1048576\n"));
    ::kill(pid, SIGINT);
    ASSERT_EQ(Wait(pid), 1) << Out();
    ASSERT_TRUE(OutHas("end incomplete"));

    form = std::make_unique<TForm1>(data.Path(), run);
    EXPECT_EQ(SavedJobs(), QStringList{"data.bin"});
    form->ListView2->setCurrentItem(form->ListView2->topLevelItem(0));
    form->Load1->trigger();
    EXPECT_EQ(form->JobSection(), "Job_1");
    EXPECT_EQ(form->CSpinEdit2->value(), 4);
    ASSERT_EQ(form->ListView1->topLevelItemCount(), 1);
    EXPECT_EQ(TForm1::RowPath(form->ListView1->topLevelItem(0)), src);

    Press();
    ASSERT_FALSE(Idle());
    // What the command recorded is not copied again.
    EXPECT_GE(run.ResumedBytes, 1 << 20);
    ASSERT_TRUE(RunWindowUntil([&] { return Idle(); }));
    EXPECT_EQ(form->Panel(0)->text(), "Completed");
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
    EXPECT_TRUE(SavedJobs().isEmpty());
}

TEST_F(WindowInteropTest, StartedByTheWindowFinishedByTheCommand) {
    const std::string bytes = PatternBytes(32 << 20, 62);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);

    form = std::make_unique<TForm1>(data.Path(), run);
    form->AddSourceRow(src);
    form->CSpinEdit1->SetValue(0);
    form->CSpinEdit2->SetValue(4);
    Press();
    ASSERT_FALSE(Idle());
    ASSERT_TRUE(RunWindowUntil([&] { return run.DoneBytes.load() >= (1 << 20); }));
    Press();  // Cancel
    ASSERT_TRUE(RunWindowUntil([&] { return Idle(); }));
    const int64_t recorded = run.DoneBytes.load();
    ASSERT_LT(recorded, static_cast<int64_t>(bytes.size()));
    form.reset();  // the window closes: its job stays saved

    EXPECT_EQ(Run(InData({"--events", src})), 0) << Out() << Err();
    EXPECT_TRUE(OutHas("section Job_1")) << Out();
    EXPECT_TRUE(OutHas("resumed Job_1")) << Out();
    // Only what the window had not recorded was read, in its block size.
    EXPECT_TRUE(
        OutHas("row 0 read " + std::to_string(static_cast<int64_t>(bytes.size()) - recorded)))
        << Out();
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
    EXPECT_FALSE(JobFile(data / "tavrel.ini").SectionExists("Job_1"));
}

// A checksum given in one front end is kept by the job and checked by the
// other one, both ways.
TEST_F(WindowInteropTest, AChecksumTravelsWithTheJob) {
    const std::string bytes = PatternBytes(8 << 20, 63);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    const std::string hex = Sha256Hex(bytes);

    // Given to the window through its dialog, finished by the command.
    form = std::make_unique<TForm1>(data.Path(), run);
    form->AddSourceRow(src);
    form->CSpinEdit1->SetValue(0);
    form->CSpinEdit2->SetValue(4);
    QTimer::singleShot(0, [&] {
        auto* dialog = dynamic_cast<ChecksumDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->DigestField()->setText(QString::fromStdString(hex));
        dialog->accept();
    });
    form->Checksum1->trigger();
    ASSERT_TRUE(form->Digest());
    Press();
    ASSERT_TRUE(RunWindowUntil([&] { return run.DoneBytes.load() >= (1 << 20); }));
    Press();  // Cancel
    ASSERT_TRUE(RunWindowUntil([&] { return Idle(); }));
    form.reset();
    EXPECT_EQ(Run(InData({src})), 0) << Err();
    EXPECT_NE(Out().find("\nCompleted: " + (data / "data.bin") +
                         ", verified against the given SHA-256 checksum\n"),
              std::string::npos)
        << Out();
    fs::remove(data / "data.bin");

    // Given to the command, finished by the window.
    const pid_t pid =
        Spawn(InData({"--events", "--block-size=4", "--pause=0", "--sha256", hex, src}));
    ASSERT_TRUE(WaitForOut("row 0 read 1048576\n"));
    ::kill(pid, SIGINT);
    ASSERT_EQ(Wait(pid), 1) << Out();
    form = std::make_unique<TForm1>(data.Path(), run);
    form->ListView2->setCurrentItem(form->ListView2->topLevelItem(0));
    form->Load1->trigger();
    ASSERT_TRUE(form->Digest());
    EXPECT_EQ(form->Digest()->Hex, hex);
    Press();
    ASSERT_TRUE(RunWindowUntil([&] { return Idle(); }));
    EXPECT_EQ(form->Panel(0)->text(), "Completed");
    EXPECT_EQ(form->Panel(2)->text(), "SHA-256 verified");
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
}

}  // namespace
}  // namespace tavrel::test

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
