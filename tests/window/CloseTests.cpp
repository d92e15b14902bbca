// Closing the window while a run is alive: no lost record, no crash, and a
// read that hangs does not hang the close for ever.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "CloseWait.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "QuitRelease.h"
#include "RunState.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// The real file layer, except that reads wait until the test lets them go
// (a share that stopped answering), or take a little while each (a slow one).
class HangingReads : public PosixFileLayer {
public:
    explicit HangingReads(std::chrono::milliseconds perRead = {}) : perRead_(perRead) {}

    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override {
        std::unique_lock lock(mutex_);
        ++reading_;
        changed_.notify_all();
        if (hang_)
            changed_.wait(lock, [this] { return !hang_; });
        else if (perRead_.count() > 0)
            changed_.wait_for(lock, perRead_);
        --reading_;
        changed_.notify_all();
        lock.unlock();
        return PosixFileLayer::ReadAt(fd, buffer, length, offset);
    }

    void Hang() {
        std::lock_guard lock(mutex_);
        hang_ = true;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        hang_ = false;
        changed_.notify_all();
    }
    bool WaitForReader() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return reading_ > 0; });
    }
    bool WaitForNoReader() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return reading_ == 0; });
    }

private:
    const std::chrono::milliseconds perRead_;
    std::mutex mutex_;  // guards hang_ and reading_
    std::condition_variable changed_;
    bool hang_ = false;
    int reading_ = 0;
};

class CloseTest : public WindowTest {
protected:
    // Starts a one-source run whose first read hangs.
    void StartHungRun(TForm1& form, HangingReads& files, RunState& run) {
        run.Files = &files;
        files.Hang();
        WriteFile(Path("data.bin"), Pattern(300000));
        form.AddSourceRow(Path("data.bin"));
        form.CSpinEdit2->setValue(64);
        form.Button1->click();
        ASSERT_TRUE(files.WaitForReader());
        form.show();
    }
};

TEST_F(CloseTest, HungReadOffersToQuitAnywayAfterAMoment) {
    // The worker outlives the close here: its run state must outlive the test.
    auto* run = new RunState;
    HangingReads* files = new HangingReads;
    TForm1 form(DataDir(), *run);
    StartHungRun(form, *files, *run);
    const std::string section = form.JobSection();
    const std::string tmp = DataDir() + "/data.bin.tmp";

    // What a lingering process would keep is let go of before the quit: the
    // data folder (a registered release), the job file, the .tmp, and the
    // windows on the screen.
    bool released = false;
    const uint64_t ticket = RegisterQuitRelease([&released] { released = true; });
    struct AtQuit {
        bool Quit = false;
        bool Released = false;
        bool FormShown = true;
        bool BoxShown = true;
        bool StoreTakesWrites = true;
        int TmpPin = 0;
    } at;
    form.SetQuitAnyway([&] {
        at.Quit = true;
        at.Released = released;
        at.FormShown = form.isVisible();
        at.BoxShown = false;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (dynamic_cast<CloseWaitDialog*>(window) && window->isVisible()) at.BoxShown = true;
        try {
            run->Jobs->WriteString(section, "probe", "1");
        } catch (const EIniFileException&) {
            at.StoreTakesWrites = false;
        }
        at.TmpPin = run->Tmp.PinFd;
    });
    QString shownText;
    bool offeredAtOnce = true;
    ModalAnswer answer([&](QWidget* modal) {
        auto* wait = dynamic_cast<CloseWaitDialog*>(modal);
        ASSERT_NE(wait, nullptr);
        shownText = wait->findChild<QLabel*>(QStringLiteral("CloseWaitText"))->text();
        offeredAtOnce = wait->QuitButton()->isEnabled();
        ASSERT_TRUE(QTest::qWaitFor([wait] { return wait->QuitButton()->isEnabled(); }, 30000));
        wait->QuitButton()->click();
    });
    form.close();

    EXPECT_TRUE(answer.Answered());
    EXPECT_TRUE(shownText.startsWith(QStringLiteral("Waiting for 1 source")))
        << shownText.toStdString();
    EXPECT_FALSE(offeredAtOnce);
    ASSERT_TRUE(at.Quit);
    EXPECT_TRUE(at.Released);
    UnregisterQuitRelease(ticket);
    EXPECT_FALSE(at.FormShown);
    EXPECT_FALSE(at.BoxShown);
    EXPECT_FALSE(at.StoreTakesWrites);
    EXPECT_EQ(at.TmpPin, -1);

    // The read comes back after all: another program may own the folder by
    // now, so the block is neither written nor recorded. Its worker waits
    // for the end of the process; a record would follow the read at once.
    const std::string tmpBefore = ReadFile(tmp);
    files->Release();
    ASSERT_TRUE(files->WaitForNoReader());
    QTest::qWait(1000);
    JobFile jobs(DataDir() + "/tavrel.ini");
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_0", 0), 0);
    EXPECT_EQ(jobs.ReadString(section, "probe", ""), "");
    EXPECT_TRUE(ReadFile(tmp) == tmpBefore);
}

// SIGHUP or SIGTERM while a read hangs: nobody may be there to answer a
// box, so the window goes and the run quits at once, having let go of the
// data folder, the job file and the .tmp.
TEST_F(CloseTest, ASignalQuitsAtOnceWithNoBox) {
    // The worker outlives the close here: its run state must outlive the test.
    auto* run = new RunState;
    HangingReads* files = new HangingReads;
    TForm1 form(DataDir(), *run);
    StartHungRun(form, *files, *run);
    const std::string section = form.JobSection();
    bool released = false;
    const uint64_t ticket = RegisterQuitRelease([&released] { released = true; });
    struct AtQuit {
        bool Quit = false;
        bool Released = false;
        bool FormShown = true;
        bool BoxShown = false;
        bool StoreTakesWrites = true;
        int TmpPin = 0;
    } at;
    form.SetQuitAnyway([&] {
        at.Quit = true;
        at.Released = released;
        at.FormShown = form.isVisible();
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &form && window->isVisible()) at.BoxShown = true;
        try {
            run->Jobs->WriteString(section, "probe", "1");
        } catch (const EIniFileException&) {
            at.StoreTakesWrites = false;
        }
        at.TmpPin = run->Tmp.PinFd;
    });
    form.CloseForSignal();
    UnregisterQuitRelease(ticket);
    ASSERT_TRUE(at.Quit);
    EXPECT_TRUE(at.Released);
    EXPECT_FALSE(at.FormShown);
    EXPECT_FALSE(at.BoxShown);
    EXPECT_FALSE(at.StoreTakesWrites);
    EXPECT_EQ(at.TmpPin, -1);
    files->Release();
    ASSERT_TRUE(files->WaitForNoReader());
}

// While a read hangs, only "Quit anyway" may give up on it, and only once
// it is offered: Esc and the box's close button keep waiting.
TEST_F(CloseTest, EscAndTheCloseButtonOfTheWaitBoxKeepWaiting) {
    HangingReads files;
    TForm1& form = MakeForm();
    StartHungRun(form, files, run_);
    const std::string section = form.JobSection();
    bool quit = false;
    form.SetQuitAnyway([&quit] { quit = true; });

    bool stillWaiting = false;
    ModalAnswer answer([&](QWidget* modal) {
        QTest::keyClick(modal, Qt::Key_Escape);
        modal->close();
        QCoreApplication::processEvents();
        stillWaiting = modal->isVisible();
        files.Release();
    });
    form.close();

    EXPECT_TRUE(answer.Answered());
    EXPECT_TRUE(stillWaiting);
    EXPECT_FALSE(quit);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
    EXPECT_EQ(form.Jobs(), nullptr);
    JobFile jobs(DataDir() + "/tavrel.ini");
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_0", 0), 65536);
}

TEST_F(CloseTest, WaitEndsByItselfWhenTheHungReadReturns) {
    HangingReads files;
    TForm1& form = MakeForm();
    StartHungRun(form, files, run_);
    const std::string section = form.JobSection();
    bool quit = false;
    form.SetQuitAnyway([&quit] { quit = true; });

    ModalAnswer answer([&files](QWidget*) { files.Release(); });
    form.close();

    EXPECT_TRUE(answer.Answered());
    EXPECT_FALSE(quit);
    EXPECT_EQ(form.Jobs(), nullptr);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
    EXPECT_EQ(form.Button1->text(), "Go");
    JobFile jobs(DataDir() + "/tavrel.ini");
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_0", 0), 65536);
    EXPECT_EQ(jobs.ReadInteger(section, "Ofs_65536", 0), 0);
}

TEST_F(CloseTest, ClosedMidRunThenTheNextProgramRunResumesAndCompletes) {
    HangingReads slow(std::chrono::milliseconds(20));
    run_.Files = &slow;
    const std::string data = Pattern(64 * 65536 + 123);
    std::filesystem::create_directories(Path("a"));
    std::filesystem::create_directories(Path("b"));
    WriteFile(Path("a/data.bin"), data);
    WriteFile(Path("b/data.bin"), data);
    {
        TForm1& form = MakeForm();
        form.AddSourceRow(Path("a/data.bin"));
        form.AddSourceRow(Path("b/data.bin"));
        form.CSpinEdit1->setValue(5000);
        form.CSpinEdit2->setValue(64);
        form.Button1->click();
        ASSERT_TRUE(QTest::qWaitFor([this] { return run_.DoneBytes.load() >= 4 * 65536; }, 30000));
        form.close();
        EXPECT_EQ(run_.ActiveWorkers.load(), 0);
        EXPECT_EQ(form.Jobs(), nullptr);
        form_.reset();
    }
    ASSERT_FALSE(std::filesystem::exists(DataDir() + "/data.bin"));

    // A new program run on the same data folder: the job is a saved job.
    RunState next;
    TForm1 form(DataDir(), next);
    ASSERT_EQ(form.ListView2->topLevelItemCount(), 1);
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1Click();
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 2);
    form.CSpinEdit1->setValue(0);  // the run's end need not wait out a rest
    form.Button1Click();
    ASSERT_TRUE(QTest::qWaitFor([&next] { return next.ActiveWorkers.load() == 0; }, 60000));
    form.Timer1Timer();

    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_EQ(ReadFile(DataDir() + "/data.bin"), data);
    EXPECT_LT(next.SessionBytes.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(form.ListView2->topLevelItemCount(), 0);
}

}  // namespace
}  // namespace tavrel::test
