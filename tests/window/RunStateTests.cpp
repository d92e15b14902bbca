// Go, the monitor, pause, resume and cancel, seen from the window: which
// controls are enabled and what the buttons say in every state of a real run.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "GatedFiles.h"
#include "JobFile.h"
#include "PauseCancel.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

using RunWindowTest = WindowTest;

// Drives real copy runs through the window's buttons and compares the controls with a table row
// for each state. ExpectControls checks one such row, and Snapshot turns the window into a list of
// texts to show that a press changed nothing. Tests call Timer1Timer themselves to choose when a
// tick happens, and GatedFiles holds the workers at their sources so that a state lasts long
// enough to be checked. A run ends at a tick after its last worker has left, hence the order
// WaitForWorkersToEnd, then Timer1Timer.
struct Controls {
    const char* State;
    QString Button1;
    bool Button1Enabled;
    QString Button2;
    bool Button2Enabled;
    bool Spin1Enabled;
    bool Spin2Enabled;
    bool TimerOn;
    bool MenusEnabled;  // Add, Delete, Load, Delete as their menus open
};

// The block size can be changed here, before a run has started; compare kIdleAfterRun, where it
// stays locked.
const Controls kIdleAtStart{"Idle at start", "Go", true, "Pause", false, true, true, false, true};
const Controls kFirstTick{
    "Running, first 500 ms", "Cancel", true, "Pause", false, false, false, true, false};
// Differs from kFirstTick just in Pause, which the first tick enables.
const Controls kRunning{"Running", "Cancel", true, "Pause", true, false, false, true, false};
// Cancel is disabled while paused, so a paused run has to be resumed before it can be cancelled.
const Controls kPaused{"Paused", "Cancel", false, "Resume", true, false, false, true, false};
// The same values as kRunning: the controls do not show that a stop was asked for. It has its own
// row so that a failure names the right state.
const Controls kStopping{"Stopping", "Cancel", true, "Pause", true, false, false, true, false};
const Controls kStoppingPaused{
    "Stopping and paused", "Cancel", false, "Resume", true, false, false, true, false};
const Controls kStoppedNotTicked{
    "Stopping, last worker gone", "Cancel", true, "Pause", true, false, false, true, true};
const Controls kIdleAfterRun{
    "Idle after a run", "Go", true, "Pause", false, true, false, false, true};

// Calls the handlers of both popup menus first, because the menu items get their enabled state as
// a menu opens. Without that the items would still show the state of an earlier opening.
void ExpectControls(TForm1& form, const Controls& want) {
    form.PopupMenu1Popup();
    form.PopupMenu2Popup();
    SCOPED_TRACE(want.State);
    EXPECT_EQ(form.Button1->text(), want.Button1);
    EXPECT_EQ(form.Button1->isEnabled(), want.Button1Enabled);
    EXPECT_EQ(form.Button2->text(), want.Button2);
    EXPECT_EQ(form.Button2->isEnabled(), want.Button2Enabled);
    EXPECT_EQ(form.CSpinEdit1->isEnabled(), want.Spin1Enabled);
    EXPECT_EQ(form.CSpinEdit2->isEnabled(), want.Spin2Enabled);
    EXPECT_EQ(form.Timer1->isActive(), want.TimerOn);
    for (QAction* item : {form.Add1, form.Delete1, form.Load1, form.Delete2})
        EXPECT_EQ(item->isEnabled(), want.MenusEnabled) << item->objectName().toStdString();
}

// The window as a whole, to show that a press changed nothing.
QStringList Snapshot(TForm1& form) {
    // Holds each child widget's name with + or - for enabled, then the texts and values that a run
    // changes. The rows of the two lists are not in it, so tests that care about them check them
    // apart.
    QStringList all;
    for (QWidget* widget : form.findChildren<QWidget*>())
        all << widget->objectName() + (widget->isEnabled() ? "+" : "-");
    all << form.Button1->text() << form.Button2->text() << form.CSpinEdit1->text()
        << form.CSpinEdit2->text() << QString::number(form.ProgressBar1->value())
        << QString::number(form.Timer1->isActive());
    for (int i = 0; i < 3; ++i) all << form.Panel(i)->text();
    return all;
}

// Takes one job through start, pause, resume, cancel and idle, then starts it again and lets it
// complete. Each step relies on the state the step before left behind.
TEST_F(RunWindowTest, ControlsInEveryStateOfARun) {
    GatedFiles files;
    run_.Files = &files;
    TForm1& form = MakeForm();
    ShowActive();
    ExpectControls(form, kIdleAtStart);

    // Four blocks, two workers, each held at its source until the gate opens.
    const std::string data = Pattern(200000);
    // 200000 bytes in blocks of 65536 make three full blocks (196608 bytes) and a last one of
    // 3392.
    WriteFile(Path("data.bin"), data);
    WriteFile(Path("copy.bin"), data);
    form.AddSourceRow(Path("data.bin"));
    form.AddSourceRow(Path("copy.bin"));
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);
    form.Button1->click();
    // Once both workers are held, no block can finish until the gate opens, so the states below
    // stay put while they are checked.
    ASSERT_TRUE(files.WaitForWaiting(2));
    ExpectControls(form, kFirstTick);
    EXPECT_EQ(form.Panel(2)->text(), "Preprocess: ");
    // Full because the planning is done, not the copy: no byte has been copied yet.
    EXPECT_EQ(form.ProgressBar1->value(), 100);
    // The running job is listed at once.
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:data.bin"}));

    // Ins and Del with the focus on the list do nothing while a worker lives.
    form.ListView1->setFocus();
    // Focus arrives through the event loop, and the keys are meant for the list that has it.
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.ListView1->hasFocus(); }, 5000));
    form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
    {
        // If Ins did open a dialog, it is closed and noted, so the test fails instead of hanging.
        bool dialog = false;
        ModalAnswer answer([&dialog](QWidget* modal) {
            dialog = true;
            modal->close();
        });
        QTest::keyClick(form.ListView1, Qt::Key_Insert);
        QTest::keyClick(form.ListView1, Qt::Key_Delete);
        EXPECT_FALSE(dialog);
        // Still two rows, although the first was current and Del had something to delete.
        EXPECT_EQ(form.ListView1->topLevelItemCount(), 2);
    }

    form.Timer1Timer();
    ExpectControls(form, kRunning);
    // Run time is counted in ticks of 500 ms, not read from a clock, so it is exact here.
    EXPECT_EQ(run_.ElapsedMs, 500u);
    EXPECT_EQ(form.Panel(0)->text(), "0 Kbps");
    // 200000 / 1024 = 195.3, shown as 195.
    EXPECT_EQ(form.Panel(1)->text(), "Size: 0 of 195 kbytes");
    EXPECT_EQ(form.Panel(2)->text(), "0:0:0  ");

    form.Button2->click();
    ExpectControls(form, kPaused);
    // A tick during the pause must change neither the window nor the elapsed time, which stays at
    // 500.
    const QStringList paused = Snapshot(form);
    form.Timer1Timer();
    EXPECT_EQ(Snapshot(form), paused);
    EXPECT_EQ(run_.ElapsedMs, 500u);

    form.Button2->click();
    ExpectControls(form, kRunning);
    form.Timer1Timer();
    // One tick before the pause and one after it make 1000; the tick during the pause is not
    // counted.
    EXPECT_EQ(run_.ElapsedMs, 1000u);

    // The workers are still held at the gate, so the stop is asked for but cannot finish, and the
    // run stays in this state.
    form.Button1->click();
    ExpectControls(form, kStopping);
    form.Button1->click();  // a second Cancel is the same as one
    ExpectControls(form, kStopping);

    form.Button2->click();
    ExpectControls(form, kStoppingPaused);
    form.Button2->click();
    ExpectControls(form, kStopping);
    // A tick alone does not end the run while workers are alive.
    form.Timer1Timer();
    ExpectControls(form, kStopping);

    // Each worker finishes the block in its hands, then leaves; the menus
    // follow the workers, before the tick that ends the run.
    files.Open();
    ASSERT_TRUE(WaitForWorkersToEnd());
    ExpectControls(form, kStoppedNotTicked);
    form.Timer1Timer();
    ExpectControls(form, kIdleAfterRun);
    // Two blocks of 64 KB were in hand, one for each worker, and both are kept: 2 * 64 = 128.
    EXPECT_EQ(form.Panel(1)->text(), "Size: 128 of 195 kbytes");
    EXPECT_NE(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:data.bin"}));

    // Go again resumes the job: the two missing blocks complete it.
    form.Button1->click();
    ExpectControls(form, kFirstTick);
    ASSERT_TRUE(WaitForWorkersToEnd());
    form.Timer1Timer();
    ExpectControls(form, kIdleAfterRun);
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(ReadFile(DataDir() + "/data.bin"), data);
    // A completed job leaves the saved list; the cancelled one above stayed in it.
    EXPECT_TRUE(SavedJobCaptions().isEmpty());
}

// Copies one file from two equal sources without a gate. The result takes the name of the first
// row, big.iso.
TEST_F(RunWindowTest, ARunCopiesTheFileAndTheRowsShowTheWorkersTexts) {
    TForm1& form = MakeForm();
    const std::string data = Pattern(300000);
    WriteFile(Path("big.iso"), data);
    WriteFile(Path("same.iso"), data);
    form.AddSourceRow(Path("big.iso"));
    form.AddSourceRow(Path("same.iso"));
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);
    form.Button1->click();
    ASSERT_EQ(form.Button1->text(), "Cancel");
    ASSERT_TRUE(WaitForWorkersToEnd());
    form.Timer1Timer();
    // Handles pending events before the row texts are read below.
    QCoreApplication::processEvents();

    ExpectControls(form, kIdleAfterRun);
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    // 300000 / 1024 = 292.97, shown as 292: the fraction is cut off, not rounded.
    EXPECT_EQ(form.Panel(1)->text(), "Size: 292 of 292 kbytes");
    EXPECT_EQ(form.ProgressBar1->value(), 100);
    EXPECT_EQ(ReadFile(DataDir() + "/big.iso"), data);
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/big.iso.tmp"));
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"Done", "Done"}));
    const QStringList read = SourceRowTexts(1);
    long long total = 0;
    // How the blocks are shared between the two workers differs from run to run, so just the sum
    // is checked. An empty text counts as 0, and a total of exactly 300000 means no block was
    // counted twice.
    for (const QString& text : read) total += text.isEmpty() ? 0 : text.toLongLong();
    EXPECT_EQ(total, 300000) << read.join(",").toStdString();
    EXPECT_TRUE(SavedJobCaptions().isEmpty());

    // The rows keep their texts; a row added now starts empty.
    form.AddSourceRow("/later");
    EXPECT_EQ(SourceRowTexts(2), (QStringList{"Done", "Done", ""}));
    // The pause setting can be changed again, the block size cannot.
    EXPECT_TRUE(form.CSpinEdit1->isEnabled());
    EXPECT_FALSE(form.CSpinEdit2->isEnabled());
}

TEST_F(RunWindowTest, GoWithNoRowsChangesNothing) {
    TForm1& form = MakeForm();
    const QStringList before = Snapshot(form);
    form.Button1->click();
    EXPECT_EQ(Snapshot(form), before);
    // Go without sources must not even create the job file.
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/tavrel.ini"));
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
}

TEST_F(RunWindowTest, SourcesOfDifferentSizesAreRefused) {
    TForm1& form = MakeForm();
    WriteFile(Path("a.bin"), Pattern(1000));
    // One byte more than the other file is enough to be refused.
    WriteFile(Path("b.bin"), Pattern(1001));
    form.AddSourceRow(Path("a.bin"));
    form.AddSourceRow(Path("b.bin"));
    const QStringList before = Snapshot(form);
    // The click does not return while the message box is open, so the helper has to answer the box
    // during the press.
    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Text, "Please use only SAME source files!");
    EXPECT_EQ(box.Title, "Can't accept source files");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_EQ(box.Buttons, QMessageBox::Ok);
    EXPECT_EQ(Snapshot(form), before);
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/tavrel.ini"));
}

// An empty and a missing file both give no size to work with. Go still switches to the running
// state, and the next tick ends it; no wait for workers comes before that tick, as there is
// nothing for them to copy.
TEST_F(RunWindowTest, NoSourceWithASizeEndsAtTheNextTickWithNothingDone) {
    TForm1& form = MakeForm();
    WriteFile(Path("empty.bin"), "");
    form.AddSourceRow(Path("empty.bin"));
    form.AddSourceRow(Path("missing.bin"));
    form.Button1->click();
    EXPECT_EQ(form.Button1->text(), "Cancel");
    EXPECT_TRUE(form.Timer1->isActive());
    form.Timer1Timer();
    ExpectControls(form, kIdleAfterRun);
    // Ending with nothing copied must not be reported as a success.
    EXPECT_NE(form.Panel(0)->text(), "Completed");
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/tavrel.ini"));
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/empty.bin"));
}

// Root can write anywhere, so the job file's path is made a folder.
TEST_F(RunWindowTest, AJobFileThatCannotBeWrittenShowsTheErrorAndStaysIdle) {
    const std::string iniPath = DataDir() + "/tavrel.ini";
    ASSERT_TRUE(std::filesystem::create_directory(iniPath));
    TForm1& form = MakeForm();
    WriteFile(Path("a.bin"), Pattern(1000));
    form.AddSourceRow(Path("a.bin"));
    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Text.toStdString(), "Unable to write to " + iniPath + ".");
    EXPECT_EQ(box.Title, "Tavrel");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    // The row for the start, not the one after a run: since no run began, the block size must
    // still be open to change.
    ExpectControls(form, kIdleAtStart);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
}

// The job file fails after the plan, while Go writes the source keys: the
// window is idle again and shows what it showed before Go.
TEST_F(RunWindowTest, AGoThatFailsLatePutsBackTheStatusAndTheProgress) {
    TForm1& form = MakeForm();
    WriteFile(Path("a.bin"), Pattern(1000));
    form.AddSourceRow(Path("a.bin"));
    // Values that Go itself would not write at this point (it shows "Preprocess: " and 100), so
    // the checks below can tell a real restore from a leftover.
    form.Panel(2)->setText("0:0:7  ");
    form.ProgressBar1->setValue(35);
    const std::string iniPath = DataDir() + "/tavrel.ini";
    // The plan's last step sets the progress to 100.
    QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, [&iniPath](int value) {
        // The handler sees other changes as well, such as a return to 35, and ignores them.
        if (value != 100) return;
        // The file is moved away first, because a folder cannot be created where a file of that
        // name stands. From then on Go's writes meet a folder and fail.
        std::filesystem::rename(iniPath, iniPath + ".away");
        std::filesystem::create_directory(iniPath);
    });
    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Text.toStdString(), "Unable to write to " + iniPath + ".");
    EXPECT_EQ(form.Panel(2)->text(), "0:0:7  ");
    EXPECT_EQ(form.ProgressBar1->value(), 35);
    ExpectControls(form, kIdleAtStart);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

TEST_F(RunWindowTest, AFileInTheWayKeepsTheJobAndSaysSoInsteadOfCompleted) {
    TForm1& form = MakeForm();
    const std::string data = Pattern(100000);
    WriteFile(Path("taken.bin"), data);
    form.AddSourceRow(Path("taken.bin"));
    form.CSpinEdit1->setValue(0);
    form.Button1->click();
    // Free at Go, taken before the end.
    WriteFile(DataDir() + "/taken.bin", "someone else's file");
    // Kept for the checks after the run, when the job's section must first still exist and later
    // be gone.
    const std::string section = form.JobSection();
    ASSERT_TRUE(WaitForWorkersToEnd());
    // The tick that ends the run is what opens the box, so here the tick goes through the helper
    // instead of a button press.
    const SeenBox box = PressAndAnswerBox([&form] { form.Timer1Timer(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_EQ(box.Title, "Tavrel");
    EXPECT_TRUE(box.Text.contains(QString::fromStdString(DataDir() + "/taken.bin")))
        << box.Text.toStdString();
    ExpectControls(form, kIdleAfterRun);
    EXPECT_NE(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(ReadFile(DataDir() + "/taken.bin"), "someone else's file");
    // The whole copy stays in the .tmp, so nothing has to be read again once the name is free.
    EXPECT_EQ(ReadFile(DataDir() + "/taken.bin.tmp"), data);
    EXPECT_TRUE(form.Jobs()->SectionExists(section));

    // Once the name is free, the next Go finds every block recorded and
    // completes at its first tick, copying nothing.
    std::filesystem::remove(DataDir() + "/taken.bin");
    form.Button1->click();
    ASSERT_TRUE(WaitForWorkersToEnd());
    form.Timer1Timer();
    ExpectControls(form, kIdleAfterRun);
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    // No byte was copied in this second run: finishing took just the rename of the .tmp.
    EXPECT_EQ(run_.SessionBytes.load(), 0);
    EXPECT_EQ(ReadFile(DataDir() + "/taken.bin"), data);
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/taken.bin.tmp"));
    EXPECT_FALSE(form.Jobs()->SectionExists(section));
}

// Closes the window while the run is paused and its workers are held at their sources. The close
// has to lift the pause, stop the workers and wait for them before it lets go of the job store, in
// which they still record their blocks.
TEST_F(RunWindowTest, ClosingDuringAPausedRunStopsTheWorkersBeforeReleasingTheStore) {
    GatedFiles files;
    run_.Files = &files;
    TForm1& form = MakeForm();
    const std::string data = Pattern(200000);
    WriteFile(Path("data.bin"), data);
    // The same path twice gives two workers reading one file.
    form.AddSourceRow(Path("data.bin"));
    form.AddSourceRow(Path("data.bin"));
    form.CSpinEdit1->setValue(600000);
    form.CSpinEdit2->setValue(64);
    form.Button1->click();
    ASSERT_TRUE(files.WaitForWaiting(2));
    form.Timer1Timer();
    form.Button2->click();
    ASSERT_TRUE(run_.Paused);
    const std::string section = form.JobSection();

    // The workers' sources open once the close has asked them to stop.
    std::thread opener([this, &files] {
        while (!run_.StopRequested.load()) std::this_thread::yield();
        files.Open();
    });
    form.close();
    // A thread that is still joinable when destroyed ends the program, so it is joined before the
    // checks.
    opener.join();

    EXPECT_EQ(form.Jobs(), nullptr);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
    EXPECT_FALSE(run_.Paused);
    EXPECT_FALSE(form.Timer1->isActive());
    // The queue lock must be free after the close; it is taken just to show that and given back at
    // once.
    ASSERT_TRUE(run_.QueueLock.try_lock());
    run_.QueueLock.unlock();
    // Two blocks were in hand and are recorded; the job waits for a later Go.
    JobFile jobs(DataDir() + "/tavrel.ini");
    // Read through a new JobFile, since the window's own store is gone by now and what counts is
    // what reached the disk.
    EXPECT_TRUE(jobs.SectionExists(section));
    EXPECT_EQ(jobs.ReadInteger(section, "zl", 0), 200000);
    // Two of the four blocks are missing, so the finished name must not exist yet.
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/data.bin"));
}

}  // namespace
}  // namespace tavrel::test
