// After a checksum mismatch the window offers the way out itself: it reads
// the recorded blocks again from the sources, says which ones no majority
// backs, and copies those again with the sources voting.
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "BoundedTasks.h"
#include "EngineFixture.h"
#include "GatedFiles.h"
#include "JobFile.h"
#include "RunTick.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

constexpr int64_t kBlock = 65536;
constexpr int kBlocks = 8;
constexpr int kPlanted = 3;  // the block whose bytes in the .tmp came from the lying copy

// Answers the modal widgets as they open, each step the one named for it; a
// widget is answered once (the recheck's busy box stays open after Stop).
// Other boxes are recorded and closed; other widgets (the busy box, when no
// step names it) close by themselves.
class AnswerInTurn {
public:
    struct Step {
        const char* Widget;  // the object name of the modal widget it answers
        const char* Button;  // the object name of the button to click; null: close
        std::function<void()> Before = nullptr;
        std::function<void()> After = nullptr;
    };
    explicit AnswerInTurn(std::vector<Step> steps) : steps_(std::move(steps)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start();
    }
    // The texts of every message box seen, in turn.
    QStringList Texts;
    size_t StepsTaken() const { return next_; }

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == last_.data()) return;
        last_ = modal;
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) Texts << box->text();
        if (next_ < steps_.size() && modal->objectName() == steps_[next_].Widget) {
            const Step& step = steps_[next_++];
            if (step.Before) step.Before();
            if (step.Button) {
                auto* button = modal->findChild<QAbstractButton*>(QString::fromLatin1(step.Button));
                EXPECT_NE(button, nullptr) << step.Button;
                if (button) button->click();
            } else {
                modal->close();
            }
            if (step.After) step.After();
        } else if (box) {
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        }
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    QPointer<QWidget> last_;
    QTimer timer_;
};

class RecheckOfferTest : public WindowTest {
protected:
    // Three copies, the third of which lies in one block, and a saved job
    // whose .tmp took that block from the liar and has all but its last
    // block recorded, with the good file's checksum.
    void SetUp() override {
        WindowTest::SetUp();
        bad_[kPlanted * kBlock + 7] ^= 0x40;
        for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directory(Path(folder));
        WriteFile(Path("a/data.bin"), good_);
        WriteFile(Path("b/data.bin"), good_);
        WriteFile(Path("c/data.bin"), bad_);
        std::string tmp = bad_;
        std::fill(tmp.end() - kBlock, tmp.end(), '\0');
        WriteFile(DataDir() + "/data.bin.tmp", tmp);
        std::string ini =
            "[Job_1]\nzl=" + std::to_string(good_.size()) +
            "\nzh=0\nsrcn=3\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + Path("a/data.bin") +
            "\nsrc_1=" + Path("b/data.bin") + "\nsrc_2=" + Path("c/data.bin") +
            "\ndigest=sha256:" + Sha256Hex(good_) + "\ndigestfrom=given\n";
        for (int i = 0; i + 1 < kBlocks; ++i)
            ini += "Ofs_" + std::to_string(i * kBlock) + "=65536\n";
        WriteFile(DataDir() + "/tavrel.ini", ini);
    }

    // Loads the saved job and runs it to its end: the last block is copied
    // and the whole file is checked against its checksum.
    TForm1& LoadAndGo() {
        TForm1& form = MakeForm();
        form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
        form.Load1->trigger();
        form.CSpinEdit1->setValue(0);
        form.Button1->click();
        return form;
    }

    // `files`: the file layer that the end, and a recheck it offers, use.
    void EndTheRun(TForm1& form, FileLayer* files = nullptr) {
        ASSERT_TRUE(WaitForWorkersToEnd());
        ASSERT_TRUE(QTest::qWaitFor([this] { return RunCanEnd(run_); }, 30000));
        run_.Files = files;
        form.Timer1Timer();
        run_.Files = nullptr;
    }

    int64_t Record(int block) {
        return JobFile(DataDir() + "/tavrel.ini")
            .ReadInteger("Job_1", "ofs_" + std::to_string(block * kBlock), 0);
    }

    const std::string good_ = Pattern(kBlocks * kBlock);
    std::string bad_ = good_;
};

// Taken: the recheck drops the planted block's record, Copy again copies it
// with Compare sources on, and the file comes out verified.
TEST_F(RecheckOfferTest, TheRecheckFindsTheBlockAndCopyAgainMendsTheFile) {
    TForm1& form = LoadAndGo();
    AnswerInTurn answers({{"RecheckOffer", "Recheck"}, {"RecheckFindings", "CopyAgain"}});
    EndTheRun(form);
    ASSERT_EQ(answers.StepsTaken(), 2u) << answers.Texts.join("|").toStdString();
    ASSERT_GE(answers.Texts.size(), 2);
    EXPECT_TRUE(answers.Texts[0].startsWith("The assembled file does not match the given SHA-256"))
        << answers.Texts[0].toStdString();
    EXPECT_TRUE(answers.Texts[1].contains(
        QString("At offset %1, sources 1 and 2 hold other bytes than the .tmp, which source 3 "
                "backs; its record is dropped.")
            .arg(kPlanted * kBlock)))
        << answers.Texts[1].toStdString();
    EXPECT_TRUE(form.Compare1->isChecked());
    EXPECT_EQ(form.Button1->text(), "Cancel");  // Go started again

    EndTheRun(form);
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(form.Panel(2)->text(), "SHA-256 verified");
    EXPECT_TRUE(ReadFile(DataDir() + "/data.bin") == good_);
}

// The two sources agree against the block that Go samples from the .tmp:
// Go names the .tmp and offers the same recheck, which mends the job.
TEST_F(RecheckOfferTest, GoOffersTheRecheckWhenTheSourcesAgreeAgainstTheTmp) {
    std::string tmp = good_;
    tmp[(kBlocks - 2) * kBlock + 3] ^= 0x08;  // the last recorded block
    std::fill(tmp.end() - kBlock, tmp.end(), '\0');
    WriteFile(DataDir() + "/data.bin.tmp", tmp);
    std::string ini = "[Job_1]\nzl=" + std::to_string(good_.size()) +
                      "\nzh=0\nsrcn=2\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + Path("a/data.bin") +
                      "\nsrc_1=" + Path("b/data.bin") + "\n";
    for (int i = 0; i + 1 < kBlocks; ++i) ini += "Ofs_" + std::to_string(i * kBlock) + "=65536\n";
    WriteFile(DataDir() + "/tavrel.ini", ini);

    AnswerInTurn answers({{"RecheckOffer", "Recheck"}, {"RecheckFindings", "CopyAgain"}});
    TForm1& form = LoadAndGo();
    ASSERT_EQ(answers.StepsTaken(), 2u) << answers.Texts.join("|").toStdString();
    EXPECT_TRUE(answers.Texts[0].startsWith(QString::fromStdString(
        "The job's temporary file \"" + DataDir() + "/data.bin.tmp\" holds other bytes")))
        << answers.Texts[0].toStdString();
    EXPECT_TRUE(form.Compare1->isChecked());
    EXPECT_EQ(form.Button1->text(), "Cancel");  // Go started again
    EndTheRun(form);
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_TRUE(ReadFile(DataDir() + "/data.bin") == good_);
}

// Declined, or stopped while the sources are read: nothing is dropped and
// no Go starts.
TEST_F(RecheckOfferTest, ClosedOrStoppedItLeavesTheJobAsItWas) {
    TForm1& form = LoadAndGo();
    {
        AnswerInTurn answers({{"RecheckOffer", nullptr}});
        EndTheRun(form);
        EXPECT_EQ(answers.StepsTaken(), 1u);
        EXPECT_EQ(answers.Texts.size(), 1);
    }
    EXPECT_EQ(Record(kPlanted), kBlock);
    EXPECT_EQ(form.Button1->text(), "Go");

    // Go again (nothing left to copy, the checksum still differs); this time
    // the recheck's reads hang (a share that stopped answering) when Stop is
    // pressed: the box closes at once, the reads still hanging.
    GatedFiles gate;
    QObject guard;  // a hang guard: lets the reads go if Stop waits for them
    QStringList texts;
    int heldAtClose = 0;
    {
        AnswerInTurn answers(
            {{"RecheckOffer", "Recheck"},
             {"RecheckWait", "RecheckStop",
              // Held: 3 sources and the .tmp.
              [&] { EXPECT_TRUE(gate.WaitForWaiting(4)); },
              [&] { QTimer::singleShot(60000, &guard, [&gate] { gate.Open(); }); }}});
        form.Button1->click();
        EndTheRun(form, &gate);
        heldAtClose = gate.Waiting();
        EXPECT_EQ(answers.StepsTaken(), 2u);
        texts = answers.Texts;
    }
    EXPECT_EQ(heldAtClose, 4) << "the box waited for the hung reads";
    gate.Open();
    EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
    ASSERT_EQ(texts.size(), 2) << texts.join("|").toStdString();
    EXPECT_EQ(texts[1], "The check of Job_1 was stopped; no record was dropped.");
    EXPECT_EQ(Record(kPlanted), kBlock);
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/data.bin"));
}

}  // namespace
}  // namespace tavrel::test
