// What the end of a run has to tell (a record that failed, a .tmp that could
// not be written, an erase that failed, a final name that is taken) is shown
// once, whether the monitor's tick ends the run or closing the window does.
#include <QLabel>
#include <QPushButton>
#include <filesystem>

#include "GatedFiles.h"
#include "JobFile.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

enum class Fault { RecordFails, TmpUnwritable, EraseFails, NameTaken };

struct EndCase {
    const char* Id;
    Fault What;
};

const EndCase kEndCases[] = {
    {"RecordFailed", Fault::RecordFails},
    {"TmpUnwritable", Fault::TmpUnwritable},
    {"EraseFailed", Fault::EraseFails},
    {"FinalNameTaken", Fault::NameTaken},
};

class EndMessageTest : public WindowTest, public ::testing::WithParamInterface<EndCase> {
protected:
    std::string IniPath() const { return DataDir() + "/tavrel.ini"; }

    // The job file can no longer be written (root writes anywhere, so its
    // name is made a folder).
    void BreakJobFile() const {
        std::filesystem::rename(IniPath(), IniPath() + ".away");
        std::filesystem::create_directory(IniPath());
    }

    // Runs a one-source job into `c`'s fault and waits until its last worker
    // has ended; the run itself is not ended yet. Returns the text the user
    // must see.
    std::string RunIntoFault(TForm1& form, const EndCase& c) {
        run_.Files = &files_;
        WriteFile(Path("data.bin"), data_);
        form.AddSourceRow(Path("data.bin"));
        form.CSpinEdit1->setValue(0);
        form.CSpinEdit2->setValue(64);
        form.Button1->click();
        EXPECT_TRUE(files_.WaitForWaiting(1));
        // Each in the way after Go has found everything in order.
        if (c.What == Fault::RecordFails) BreakJobFile();
        if (c.What == Fault::NameTaken) WriteFile(DataDir() + "/data.bin", "in the way");
        const std::string tmp = DataDir() + "/data.bin.tmp";
        if (c.What == Fault::TmpUnwritable) {
            std::filesystem::remove(tmp);
            std::filesystem::create_directory(tmp);
        }
        files_.Open();
        EXPECT_TRUE(WaitForWorkersToEnd());
        if (c.What == Fault::EraseFails) BreakJobFile();
        if (c.What == Fault::NameTaken) return DataDir() + "/data.bin";
        if (c.What == Fault::TmpUnwritable)
            return "The temporary file \"" + tmp + "\" was replaced by another file during the run";
        return "Unable to write to " + IniPath() + ".";
    }

    void ExpectShown(const SeenBox& box, const std::string& text) const {
        ASSERT_TRUE(box.Seen);
        EXPECT_EQ(box.Title, "Tavrel");
        EXPECT_TRUE(box.Text.contains(QString::fromStdString(text))) << box.Text.toStdString();
    }

    GatedFiles files_;
    const std::string data_ = Pattern(100000);
};

TEST_P(EndMessageTest, TheTickThatEndsTheRunShowsItOnceTheWindowIsIdle) {
    TForm1& form = MakeForm();
    const std::string text = RunIntoFault(form, GetParam());
    const SeenBox box = PressAndAnswerBox([&] { form.Timer1Timer(); });
    ExpectShown(box, text);
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_TRUE(form.CSpinEdit1->isEnabled());
    EXPECT_EQ(form.Panel(0)->text() == "Completed", GetParam().What == Fault::EraseFails);
    // Said once: nothing of it is left for a later end.
    EXPECT_TRUE(EndRun(run_).RunError.empty());
}

TEST_P(EndMessageTest, ACloseThatEndsTheRunShowsItBeforeTheProgramEnds) {
    TForm1& form = MakeForm();
    const std::string text = RunIntoFault(form, GetParam());
    const SeenBox box = PressAndAnswerBox([&] { form.close(); });
    ExpectShown(box, text);
    EXPECT_EQ(form.Jobs(), nullptr);
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
    EXPECT_EQ(std::filesystem::exists(DataDir() + "/data.bin.tmp"),
              GetParam().What != Fault::EraseFails);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndMessageTest, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                             return std::string(param.param.Id);
                         });

}  // namespace
}  // namespace tavrel::test
