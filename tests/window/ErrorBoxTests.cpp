// What a handler does not catch ends in one error box.
#include <stdexcept>

#include "ErrorBox.h"
#include "JobFile.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// The last byte alone decides: '/' (0x2F) is just above '.' (0x2E) and gains a stop, while a blank
// (0x20) does not. The byte 0xA9 must compare as unsigned, since as a signed char it would be
// negative and sort before '.'. An empty message stays empty.
TEST(ErrorBoxText, AddsAFullStopOnlyAfterACharacterThatSortsAfterIt) {
    const struct {
        const char* Message;
        const char* Shown;
    } cases[] = {
        {"Unable to write to /data/tavrel.ini", "Unable to write to /data/tavrel.ini."},
        {"Done.", "Done."},
        {"Really!", "Really!"},  // '!' sorts before '.'
        {"Trailing blank ", "Trailing blank "},
        {"Ends in a slash/", "Ends in a slash/."},
        {"Ends in a digit 7", "Ends in a digit 7."},
        {"Caf\xC3\xA9", "Caf\xC3\xA9."},  // bytes above 127 sort after '.'
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.Message), c.Shown) << c.Message;
}

using GuardTest = WindowTest;

TEST_F(GuardTest, AnEscapingErrorIsShownCaptionedTavrelAndTheHandlerEnds) {
    TForm1& form = MakeForm();
    bool after = false;
    const SeenBox box = PressAndAnswerBox([&] {
        Guarded(&form, [&] {
            throw EIniFileException("Unable to write to /nowhere/tavrel.ini");
            after = true;
        });
    });
    // Fatal, because the text, title and icon below mean nothing if no box opened.
    ASSERT_TRUE(box.Seen);
    // The thrown message has no full stop; it ends in 'i', which sorts after '.', so the box adds
    // one.
    EXPECT_EQ(box.Text, "Unable to write to /nowhere/tavrel.ini.");
    EXPECT_EQ(box.Title, "Tavrel");
    EXPECT_EQ(box.Icon, QMessageBox::Critical);
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace tavrel::test
