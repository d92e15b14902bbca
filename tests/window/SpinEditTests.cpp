// The two settings: any 32-bit integer, and text that does not convert
// becomes "0" when the control is left or read.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <climits>

#include "JobFile.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

using SpinEditTest = WindowTest;

// One row of the table below: the keys sent, then the text and the number expected once focus has
// moved away. For example "-" is no complete number, so it must end as "0" and 0.
struct FocusOutCase {
    const char* Typed;
    const char* Shown;
    int Value;
};

TEST_F(SpinEditTest, LeavingTheControlKeepsNumbersAndTurnsTheRestIntoZero) {
    const FocusOutCase cases[] = {
        {"", "0", 0},
        {"-", "0", 0},
        {"-5", "-5", -5},
        {"0", "0", 0},
        {"2147483647", "2147483647", INT_MAX},
        {"-2147483648", "-2147483648", INT_MIN},
    };
    // A single window serves all rows, so each row has to clear what the row before it left in the
    // control.
    TForm1& form = MakeForm();
    ShowActive();
    for (TCSpinEdit* spin : {form.CSpinEdit1, form.CSpinEdit2}) {
        for (const FocusOutCase& c : cases) {
            // Focus goes into the control first because the conversion under test happens on
            // leaving it; a control that never had focus would have nothing to leave.
            spin->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([spin] { return spin->hasFocus(); }, 5000));
            // Selecting everything makes the one Backspace empty the field. For the "" row no keys
            // follow, so the control is left while blank.
            spin->Editor()->selectAll();
            QTest::keyClick(spin, Qt::Key_Backspace);
            QTest::keyClicks(spin, c.Typed);
            // Moving focus to the button is what makes the control lose it. The wait comes before
            // the checks so that they don't read the text too early.
            form.Button1->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&form] { return form.Button1->hasFocus(); }, 5000));
            EXPECT_EQ(spin->text(), c.Shown)
                << spin->objectName().toStdString() << " \"" << c.Typed << "\"";
            EXPECT_EQ(spin->value(), c.Value) << c.Typed;
        }
    }
}

TEST_F(SpinEditTest, UpAndDownStepWithoutBounds) {
    TForm1& form = MakeForm();
    form.CSpinEdit2->setValue(0);
    // Going from 0 to -64 in one step needs a step of 64 and a minimum no higher than -64.
    form.CSpinEdit2->stepDown();
    EXPECT_EQ(form.CSpinEdit2->value(), -64);
    // Starting at 2147483646, one step up must land exactly on 2147483647, the largest int.
    form.CSpinEdit1->setValue(INT_MAX - 1);
    form.CSpinEdit1->stepUp();
    EXPECT_EQ(form.CSpinEdit1->value(), INT_MAX);
}

TEST_F(SpinEditTest, GoReadsTheTextStillBeingTyped) {
    TForm1& form = MakeForm();
    ShowActive();
    const std::string source = Path("one.bin");
    WriteFile(source, Pattern(1000));
    form.AddSourceRow(source);

    // "-" typed and never left: Go reads it as 0 and shows "0".
    form.CSpinEdit1->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.CSpinEdit1->hasFocus(); }, 5000));
    form.CSpinEdit1->Editor()->selectAll();
    QTest::keyClick(form.CSpinEdit1, Qt::Key_Backspace);
    QTest::keyClicks(form.CSpinEdit1, "-");
    form.CSpinEdit2->Editor()->setText("1000");
    // Calling the handler directly moves no focus by itself, so the "-" is still in the editor
    // when the handler starts.
    form.Button1Click();
    ASSERT_EQ(form.Button1->text(), "Cancel");
    EXPECT_EQ(form.CSpinEdit1->text(), "0");
    // The fallback of -1 differs from both expected numbers, so a key that was never written fails
    // the check instead of passing as 0.
    EXPECT_EQ(form.Jobs()->ReadInteger(form.JobSection(), "cs1", -1), 0);
    EXPECT_EQ(form.Jobs()->ReadInteger(form.JobSection(), "cs2", -1), 1000);
    ASSERT_TRUE(WaitForWorkersToEnd());
    // Running the timer handler by hand once the worker count is zero means the check for "Go"
    // needn't wait for the next timeout.
    form.Timer1Timer();
    EXPECT_EQ(form.Button1->text(), "Go");
}

TEST_F(SpinEditTest, GoRefusesABlockSizeThatCannotBeUsed) {
    TForm1& form = MakeForm();
    const std::string source = Path("one.bin");
    WriteFile(source, Pattern(1000));
    form.AddSourceRow(source);
    // Blank, zero, negative and 2097152 (2 * 1024 * 1024) must all be refused. The rounds share
    // one window, and each needs the button to be back at "Go" before the next press.
    for (const char* typed : {"", "0", "-64", "2097152"}) {
        form.CSpinEdit2->Editor()->setText(typed);
        const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
        EXPECT_TRUE(box.Seen) << typed;
        EXPECT_EQ(box.Title, "Tavrel") << typed;
        EXPECT_EQ(form.Button1->text(), "Go") << typed;
        EXPECT_FALSE(form.Timer1->isActive()) << typed;
        EXPECT_FALSE(form.Jobs()->SectionExists(form.JobSection())) << typed;
    }
}

}  // namespace
}  // namespace tavrel::test
