// The checksum in the window: the source list's menu opens a dialog that
// takes a checksum (refusing a malformed one where it is typed) and shows
// which one the job will check and where it came from; the end of the run
// says the file was verified, or why it keeps its temporary name.
#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "ChecksumDialog.h"
#include "EngineFixture.h"
#include "JobFile.h"
#include "RunTick.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

class ChecksumWindowTest : public WindowTest {
protected:
    // Opens the dialog from the menu and types each text in turn, pressing
    // OK after each while the dialog stays open; records what it showed.
    struct Seen {
        QString Field, Origin, Problems;
        bool ReadOnly = false;
    };
    Seen GiveChecksum(TForm1& form, const std::vector<QString>& texts) {
        Seen seen;
        ModalAnswer answer([&](QWidget* modal) {
            auto* dialog = dynamic_cast<ChecksumDialog*>(modal);
            if (!dialog) {
                modal->close();
                return;
            }
            seen.Field = dialog->DigestField()->text();
            seen.Origin = dialog->OriginLabel()->text();
            seen.ReadOnly = dialog->DigestField()->isReadOnly();
            for (const QString& text : texts) {
                dialog->DigestField()->setText(text);
                dialog->accept();
                if (!dialog->isVisible()) return;
                seen.Problems += dialog->ProblemLabel()->text() + "|";
            }
            dialog->reject();
        });
        form.PopupMenu1Popup();
        EXPECT_TRUE(form.Checksum1->isEnabled());
        form.Checksum1->trigger();
        EXPECT_TRUE(answer.Answered());
        return seen;
    }

    // Waits for the workers and the checksum's tail, then ticks the end of
    // the run; returns the box it showed, if any.
    SeenBox EndTheRun(TForm1& form) {
        EXPECT_TRUE(WaitForWorkersToEnd());
        EXPECT_TRUE(QTest::qWaitFor([this] { return RunCanEnd(run_); }, 30000));
        return PressAndAnswerBox([&form] { form.Timer1Timer(); });
    }
};

TEST_F(ChecksumWindowTest, TheDialogRefusesMalformedChecksumsAndKeepsAGoodOne) {
    TForm1& form = MakeForm();
    // The item comes after the list's own; the window's controls stay put.
    const QList<QAction*> items = form.PopupMenu1->actions();
    ASSERT_GE(items.size(), 4);
    EXPECT_EQ(items[0], form.Add1);
    EXPECT_EQ(items[1], form.Delete1);
    const qsizetype at = items.indexOf(form.Checksum1);
    ASSERT_GT(at, 2);
    EXPECT_TRUE(items[at - 1]->isSeparator());
    EXPECT_EQ(form.Checksum1->text(), "Checksum...");

    const std::string hex = Sha256Hex("abc");
    Seen seen = GiveChecksum(form, {"12345", QString::fromStdString(hex.substr(0, 63) + "z"),
                                    QString::fromStdString(" " + hex + " ")});
    EXPECT_EQ(seen.Field, "");
    EXPECT_TRUE(seen.Origin.contains("No checksum yet")) << seen.Origin.toStdString();
    EXPECT_EQ(seen.Problems,
              "A checksum has 64 hex digits (SHA-256) or 128 (SHA-512); this one has 5.|"
              "A checksum holds only the hex digits 0-9 and a-f; this one holds \"z\".|");
    ASSERT_TRUE(form.Digest());
    EXPECT_EQ(form.Digest()->Hex, hex);
    EXPECT_EQ(form.Digest()->From, kDigestGiven);

    seen = GiveChecksum(form, {});
    EXPECT_EQ(seen.Field, QString::fromStdString(hex));
    EXPECT_EQ(seen.Origin, "The job will check the SHA-256 checksum given.");
    // Cancel keeps it; an empty field gives none.
    ASSERT_TRUE(form.Digest());
    GiveChecksum(form, {""});
    EXPECT_FALSE(form.Digest());
}

TEST_F(ChecksumWindowTest, TheEndOfARunSaysWhatTheFileWasCheckedAgainst) {
    TForm1& form = MakeForm();
    const std::string bytes = Pattern(300000);
    WriteFile(Path("data.bin"), bytes);
    form.AddSourceRow(Path("data.bin"));
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);

    // A wrong checksum: no "Completed", the .tmp and the job stay.
    GiveChecksum(form, {QString::fromStdString(Sha256Hex("another file"))});
    form.Button1->click();
    const SeenBox refused = EndTheRun(form);
    ASSERT_TRUE(refused.Seen);
    EXPECT_EQ(refused.Icon, QMessageBox::Warning);
    EXPECT_TRUE(
        refused.Text.startsWith("The assembled file does not match the given SHA-256 "
                                "checksum"))
        << refused.Text.toStdString();
    EXPECT_NE(form.Panel(0)->text(), "Completed");
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/data.bin"));
    EXPECT_TRUE(ReadFile(DataDir() + "/data.bin.tmp") == bytes);
    const std::string section = form.JobSection();
    EXPECT_TRUE(form.Jobs()->SectionExists(section));

    // The right one, read from a sum file beside the source once the given
    // one is cleared and the job is gone: the dialog shows where it came from.
    WriteFile(Path("SHA256SUMS"), Sha256Hex(bytes) + "  data.bin\n");
    form.Jobs()->EraseSection(section);
    std::filesystem::remove(DataDir() + "/data.bin.tmp");
    GiveChecksum(form, {""});
    form.Button1->click();
    const Seen during = GiveChecksum(form, {});
    EXPECT_TRUE(during.ReadOnly);
    EXPECT_EQ(during.Origin.toStdString(),
              "The job will check the SHA-256 checksum in " + Path("SHA256SUMS") + ".");
    const SeenBox none = EndTheRun(form);
    EXPECT_FALSE(none.Seen) << none.Text.toStdString();
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(form.Panel(2)->text(), "SHA-256 verified");
    EXPECT_TRUE(ReadFile(DataDir() + "/data.bin") == bytes);
    EXPECT_FALSE(form.Digest());
}

TEST_F(ChecksumWindowTest, ALoadedJobBringsItsChecksum) {
    const std::string hex = Sha256Hex("x");
    {
        JobFile jobs(DataDir() + "/tavrel.ini");
        jobs.WriteString("Job_4", "fname", "data.bin");
        jobs.WriteString("Job_4", "src_0", Path("data.bin"));
        jobs.WriteInteger("Job_4", "srcn", 1);
        jobs.WriteString("Job_4", "digest", "sha256:" + hex);
        jobs.WriteString("Job_4", "digestfrom", "/mnt/a/SHA256SUMS");
    }
    TForm1& form = MakeForm();
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1->trigger();
    const Seen seen = GiveChecksum(form, {});
    EXPECT_EQ(seen.Field, QString::fromStdString(hex));
    EXPECT_EQ(seen.Origin, "The job will check the SHA-256 checksum in /mnt/a/SHA256SUMS.");
    // Removing the rows removes the checksum of their file.
    while (form.ListView1->topLevelItemCount() > 0) {
        form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
        form.Delete1->trigger();
    }
    EXPECT_FALSE(form.Digest());
}

}  // namespace
}  // namespace tavrel::test

namespace tavrel::test {
namespace {

TEST_F(ChecksumWindowTest, AResumeWithAnotherFileOfTheSameSizeIsRefused) {
    const std::string bytes = Pattern(4 * 65536);
    const std::string other = std::string(bytes.rbegin(), bytes.rend());
    WriteFile(Path("data.bin"), bytes);
    std::filesystem::create_directory(Path("other"));
    WriteFile(Path("other/data.bin"), other);
    WriteFile(DataDir() + "/data.bin.tmp", bytes.substr(0, 2 * 65536));
    WriteFile(DataDir() + "/tavrel.ini",
              "[Job_1]\nzl=" + std::to_string(bytes.size()) +
                  "\nzh=0\nsrcn=1\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + Path("data.bin") +
                  "\nOfs_0=65536\nOfs_65536=65536\n");
    const std::string before = ReadFile(DataDir() + "/tavrel.ini");
    TForm1& form = MakeForm();
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1->trigger();
    while (form.ListView1->topLevelItemCount() > 0) {
        form.ListView1->setCurrentItem(form.ListView1->topLevelItem(0));
        form.Delete1->trigger();
    }
    form.AddSourceRow(Path("other/data.bin"));

    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_TRUE(
        box.Text.startsWith(QString::fromStdString("Source 1 \"" + Path("other/data.bin") +
                                                   "\" holds other bytes than the blocks this job "
                                                   "has already copied")))
        << box.Text.toStdString();
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_EQ(ReadFile(DataDir() + "/tavrel.ini"), before);
}

// A saved job whose checksum came from a sum file that was corrected since:
// Go's box says so and offers the new checksum, which the run then checks.
// A damaged checksum in the job is refused with the way on.
TEST_F(ChecksumWindowTest, GoOffersTheCorrectedSumFilesChecksum) {
    const std::string bytes = Pattern(5 * 65536 + 11);
    const std::string src = Path("data.bin");
    WriteFile(src, bytes);
    const std::string sums = Path("SHA256SUMS");
    // Corrected with an editor on Windows: a byte-order mark and CRLF.
    WriteFile(sums, "\xEF\xBB\xBF" + Sha256Hex(bytes) + " *data.bin\r\n");
    const std::string job = "[Job_1]\nzl=" + std::to_string(bytes.size()) +
                            "\nzh=0\nsrcn=1\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + src + "\n";
    const std::string ini = DataDir() + "/tavrel.ini";
    WriteFile(ini, job + "digest=sha256:abc\n");
    TForm1& form = MakeForm();
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1Click();
    SeenBox damaged = PressAndAnswerBox([&form] { form.Button1Click(); });
    EXPECT_NE(damaged.Text.indexOf("keeps a damaged checksum"), -1) << damaged.Text.toStdString();
    EXPECT_FALSE(form.Timer1->isActive());

    WriteFile(ini, job + "digest=sha256:" + Sha256Hex("older") + "\ndigestfrom=" + sums + "\n");
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Load1Click();
    QString refusal, ways;
    bool offered = false;
    ModalAnswer answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_NE(box, nullptr);
        refusal = box->text();
        ways = box->informativeText();
        auto* takeNew = box->findChild<QAbstractButton*>(QStringLiteral("TakeNewChecksum"));
        offered = takeNew != nullptr;
        if (takeNew)
            takeNew->click();
        else
            box->reject();
    });
    form.Button1Click();
    EXPECT_TRUE(answer.Answered());
    EXPECT_TRUE(offered);
    EXPECT_NE(refusal.indexOf(QString::fromStdString("took from \"" + sums + "\"")), -1)
        << refusal.toStdString();
    EXPECT_NE(ways.indexOf("Checksum..."), -1) << ways.toStdString();
    ASSERT_TRUE(form.Timer1->isActive());
    const SeenBox end = EndTheRun(form);
    EXPECT_FALSE(end.Seen) << end.Text.toStdString();
    EXPECT_EQ(form.Panel(2)->text(), "SHA-256 verified");
    EXPECT_EQ(ReadFile(DataDir() + "/data.bin"), bytes);
}

}  // namespace
}  // namespace tavrel::test
