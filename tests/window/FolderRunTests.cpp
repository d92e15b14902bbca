// Folder runs in the window: a folder dropped on the source list, Go, the
// whole folder's status, a Cancel half-way inside a file, the one saved
// entry, Load and Go again in a new window, and the end box that lists
// every file; rows that mix files and folders; a close during a folder run.
#include <QCryptographicHash>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FileLayer.h"
#include "JobFile.h"
#include "RunStatus.h"
#include "SourceFileDialog.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// The real file layer, counting the bytes read from each source path; reads
// of one file past its first block wait (off the window's thread) until the
// test opens the gate, so that a run is held inside that file.
class FolderFiles : public PosixFileLayer {
public:
    explicit FolderFiles(std::string gatedSuffix) : gated_(std::move(gatedSuffix)) {}

    int OpenSource(const SourcePath& source, int64_t& size) override {
        const int fd = PosixFileLayer::OpenSource(source, size);
        std::lock_guard lock(mutex_);
        if (fd >= 0) paths_[fd] = source.Path;
        return fd;
    }
    void CloseSource(int fd) override {
        {
            std::lock_guard lock(mutex_);
            paths_.erase(fd);
        }
        PosixFileLayer::CloseSource(fd);
    }
    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override {
        {
            std::unique_lock lock(mutex_);
            const std::string path = paths_[fd];
            read_[path] += length;
            if (std::this_thread::get_id() != windowThread_) workerReads_.insert({path, offset});
            const bool gated =
                path.size() >= gated_.size() &&
                path.compare(path.size() - gated_.size(), gated_.size(), gated_) == 0;
            if (gated && offset > 0 && std::this_thread::get_id() != windowThread_) {
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return open_; });
                --waiting_;
            }
        }
        return PosixFileLayer::ReadAt(fd, buffer, length, offset);
    }

    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int Waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Bytes read from sources whose path ends with `suffix`, since the last Forget.
    int64_t ReadOf(const std::string& suffix) {
        std::lock_guard lock(mutex_);
        int64_t bytes = 0;
        for (const auto& [path, count] : read_)
            if (path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                bytes += count;
        return bytes;
    }
    // Whether a worker read the source whose path ends with `suffix` at
    // `offset` since the last Forget: a copy of that block (or a look back
    // at a block copied since).
    bool CopiedAt(const std::string& suffix, int64_t offset) {
        std::lock_guard lock(mutex_);
        for (const auto& [path, at] : workerReads_)
            if (at == offset && path.size() >= suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    }
    void Forget() {
        std::lock_guard lock(mutex_);
        read_.clear();
        workerReads_.clear();
    }

private:
    const std::string gated_;
    const std::thread::id windowThread_ = std::this_thread::get_id();
    std::mutex mutex_;  // guards every member below
    std::condition_variable changed_;
    std::map<int, std::string> paths_;
    std::map<std::string, int64_t> read_;
    std::set<std::pair<std::string, int64_t>> workerReads_;
    bool open_ = false;
    int waiting_ = 0;
};

// What the end box showed.
struct SeenEnd {
    bool Seen = false;
    QString Summary;
    std::map<QString, QString> Results;  // file -> result
};

class FolderRunTest : public WindowTest {
protected:
    // The folder "vm" on two shares, with files in sub-folders, an empty
    // file and an empty folder.
    void MakeShares() {
        for (const char* share : {"one", "two"}) {
            const std::string root = Path(share) + "/vm";
            std::filesystem::create_directories(root + "/sub/deeper");
            std::filesystem::create_directories(root + "/sub/none");
            for (const auto& [rel, bytes] : files_) WriteFile(root + "/" + rel, bytes);
        }
    }

    // A sum file for z.bin, as sha256sum writes it; it is one of the files.
    void AddSumFile() {
        const QByteArray sum =
            QCryptographicHash::hash(QByteArray::fromStdString(files_.at("z.bin")),
                                     QCryptographicHash::Sha256)
                .toHex();
        files_["SHA256SUMS"] = sum.toStdString() + "  z.bin\n";
        for (const char* share : {"one", "two"})
            WriteFile(Path(share) + "/vm/SHA256SUMS", files_.at("SHA256SUMS"));
    }

    void DropFolders() {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(Path("one") + "/vm/")),
                      QUrl::fromLocalFile(QString::fromStdString(Path("two") + "/vm"))});
        QWidget* viewport = form_->ListView1->viewport();
        const QPoint at(20, 20);
        const Qt::DropActions actions = Qt::CopyAction;
        QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        ASSERT_TRUE(drop.isAccepted());
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return form_->ListView1->topLevelItemCount() == 2; }, 10000));
    }

    // Answers the end box once it opens, recording what it showed.
    std::unique_ptr<ModalAnswer> CatchEnd(SeenEnd& seen) {
        return std::make_unique<ModalAnswer>([&seen](QWidget* modal) {
            if (modal->objectName() == "FolderEnd") {
                seen.Seen = true;
                seen.Summary = modal->findChild<QLabel*>("FolderEndSummary")->text();
                auto* list = modal->findChild<QTreeWidget*>("FolderEndList");
                for (int i = 0; i < list->topLevelItemCount(); ++i)
                    seen.Results[list->topLevelItem(i)->text(0)] = list->topLevelItem(i)->text(1);
            }
            static_cast<QDialog*>(modal)->accept();
        });
    }

    static bool WaitFor(const std::function<bool()>& event) {
        return QTest::qWaitFor(event, 120000);
    }

    std::map<std::string, std::string> files_ = {
        {"a.bin", Pattern(3000)},
        {"sub/b.bin", Pattern(20000)},
        {"sub/deeper/c.bin", Pattern(2100)},
        {"sub/empty.bin", ""},
        {"z.bin", Pattern(5000)},
    };
};

TEST_F(FolderRunTest, CancelledHalfWayGoesOnInsideTheFileAfterLoadAndListsEveryFile) {
    MakeShares();
    AddSumFile();
    FolderFiles files("/vm/sub/b.bin");
    run_.Files = &files;
    TForm1& form = MakeForm();
    DropFolders();
    form.CSpinEdit2->setValue(1);
    form.Button1->click();
    ASSERT_EQ(form.Button1->text(), "Cancel");

    // Both workers are held inside sub/b.bin, after a.bin was copied whole.
    ASSERT_TRUE(WaitFor([&] { return files.Waiting() == 2; }));
    EXPECT_EQ(form.windowTitle(), "Tavrel - file 3 of 6: sub/b.bin");
    EXPECT_TRUE(ReadFile(DataDir() + "/vm/a.bin") == files_.at("a.bin"));
    // The status is the whole folder's, in the single file's formats.
    int64_t total = 0;
    for (const auto& [rel, bytes] : files_) total += static_cast<int64_t>(bytes.size());
    const std::string size = ComputeRunStatus(0, 0, 0, total, 1).SizeText;
    const QString ofTotal = QString::fromStdString(size.substr(size.find(" of ")));
    ASSERT_TRUE(WaitFor([&] { return form.Panel(1)->text().endsWith(ofTotal); }))
        << form.Panel(1)->text().toStdString();
    EXPECT_TRUE(form.Panel(0)->text().endsWith("Kbps"));

    SeenEnd cancelled;
    {
        const auto answer = CatchEnd(cancelled);
        form.Button1->click();
        files.Open();
        ASSERT_TRUE(WaitFor([&] { return answer->Answered(); }));
    }
    EXPECT_TRUE(cancelled.Summary.startsWith("Cancelled")) << cancelled.Summary.toStdString();
    EXPECT_EQ(cancelled.Results["SHA256SUMS"], "copied");
    EXPECT_EQ(cancelled.Results["a.bin"], "copied");
    EXPECT_EQ(cancelled.Results["sub/b.bin"], "left for the next Go");
    EXPECT_EQ(cancelled.Results["z.bin"], "left for the next Go");
    EXPECT_EQ(cancelled.Results.size(), files_.size());
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_EQ(form.windowTitle(), "Tavrel");
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm/z.bin"));
    EXPECT_TRUE(std::filesystem::exists(DataDir() + "/vm/sub/b.bin.tmp"));
    const std::string ini = ReadFile(DataDir() + "/tavrel.ini");
    EXPECT_NE(ini.find("[FolderFile_1]"), std::string::npos) << ini;
    // One saved entry for the whole folder, with its files done.
    EXPECT_EQ(SavedJobCaptions(), QStringList{"1:vm (2/6 files)"});

    // A new window (as after a restart): Load brings the folder rows back.
    form_.reset();
    run_.Files = &files;
    TForm1& again = MakeForm();
    EXPECT_EQ(SavedJobCaptions(), QStringList{"1:vm (2/6 files)"});
    again.ListView2->setCurrentItem(again.ListView2->topLevelItem(0));
    again.Load1->trigger();
    EXPECT_EQ(SourceRowTexts(0), (QStringList{QString::fromStdString(Path("one") + "/vm"),
                                              QString::fromStdString(Path("two") + "/vm")}));
    EXPECT_EQ(again.CSpinEdit2->value(), 1);

    files.Forget();
    SeenEnd completed;
    {
        const auto answer = CatchEnd(completed);
        again.Button1->click();
        ASSERT_TRUE(WaitFor([&] { return answer->Answered(); }));
    }
    EXPECT_TRUE(completed.Summary.startsWith("Completed: 6 of 6 files"))
        << completed.Summary.toStdString();
    const std::map<QString, QString> expected = {
        {"SHA256SUMS", "done before"}, {"a.bin", "done before"},
        {"sub/b.bin", "copied"},       {"sub/deeper/c.bin", "copied"},
        {"sub/empty.bin", "copied"},   {"z.bin", "copied, checksum verified"}};
    EXPECT_EQ(completed.Results, expected);
    for (const auto& [rel, bytes] : files_)
        EXPECT_TRUE(ReadFile(DataDir() + "/vm/" + rel) == bytes) << rel;
    EXPECT_TRUE(std::filesystem::is_directory(DataDir() + "/vm/sub/none"));
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm/sub/b.bin.tmp"));
    // Nothing finished was read again; the file under way went on inside.
    EXPECT_EQ(files.ReadOf("/vm/a.bin"), 0);
    EXPECT_FALSE(files.CopiedAt("/vm/sub/b.bin", 0));
    EXPECT_TRUE(files.CopiedAt("/vm/sub/b.bin", 19 * 1024));
    EXPECT_EQ(again.Panel(0)->text(), "Completed");
    EXPECT_EQ(again.ProgressBar1->value(), 100);
    EXPECT_TRUE(SavedJobCaptions().isEmpty());
    EXPECT_EQ(again.Button1->text(), "Go");
}

// A row's Read is what its source delivered in the run, over every file:
// at the end the rows together show every byte of the folder, not only the
// last file's.
TEST_F(FolderRunTest, TheRowsReadCountsEveryFileOfTheRun) {
    MakeShares();
    FolderFiles files("/no-gate");
    run_.Files = &files;
    TForm1& form = MakeForm();
    DropFolders();
    form.CSpinEdit2->setValue(1);
    SeenEnd completed;
    {
        const auto answer = CatchEnd(completed);
        form.Button1->click();
        ASSERT_TRUE(WaitFor([&] { return answer->Answered(); }));
    }
    ASSERT_TRUE(completed.Summary.startsWith("Completed")) << completed.Summary.toStdString();
    int64_t total = 0;
    for (const auto& [rel, bytes] : files_) total += static_cast<int64_t>(bytes.size());
    const auto shown = [this] {
        int64_t sum = 0;
        for (const QString& read : SourceRowTexts(1)) sum += read.toLongLong();
        return sum;
    };
    // The rows' last texts are queued to the window: a hang guard only.
    WaitFor([&] { return shown() == total; });
    EXPECT_EQ(shown(), total) << SourceRowTexts(1).join(",").toStdString();
}

TEST_F(FolderRunTest, RowsThatMixFilesAndFoldersAreRefusedAtGo) {
    MakeShares();
    TForm1& form = MakeForm();
    form.AddSourceRow(Path("one") + "/vm");
    form.AddSourceRow(Path("two") + "/vm/a.bin");
    const SeenBox box = PressAndAnswerBox([&form] { form.Button1->click(); });
    ASSERT_TRUE(box.Seen);
    EXPECT_TRUE(box.Text.startsWith("The sources mix files and folders")) << box.Text.toStdString();
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_TRUE(SavedJobCaptions().isEmpty());
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm"));
}

// Delete of a folder's saved job erases both its sections and the partial
// file it left, and nothing else.
TEST_F(FolderRunTest, DeleteOfAFolderJobRemovesItsRecordsAndItsPartialFile) {
    std::filesystem::create_directories(DataDir() + "/vm/sub");
    WriteFile(DataDir() + "/vm/sub/b.bin.tmp", "partial");
    WriteFile(DataDir() + "/vm/a.bin", "finished");
    WriteFile(DataDir() + "/tavrel.ini",
              "[Job_1]\r\nfolder=1\r\nfname=vm\r\nsrcn=1\r\nsrc_0=/x/vm\r\nfiles=2\r\n"
              "fcur=sub/b.bin\r\n[FolderFile_1]\r\nzl=7\r\nzh=0\r\nfname=b.bin\r\n"
              "[Job_2]\r\nfname=other.bin\r\nsrcn=1\r\nsrc_0=/x/other.bin\r\n");
    TForm1& form = MakeForm();
    EXPECT_EQ(SavedJobCaptions(), (QStringList{"1:vm (0/2 files)", "2:other.bin"}));
    form.ListView2->setCurrentItem(form.ListView2->topLevelItem(0));
    form.Delete2->trigger();
    EXPECT_EQ(SavedJobCaptions(), QStringList{"2:other.bin"});
    EXPECT_FALSE(form.Jobs()->SectionExists("FolderFile_1"));
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm/sub/b.bin.tmp"));
    EXPECT_EQ(ReadFile(DataDir() + "/vm/a.bin"), "finished");
}

// Add's dialog picks a folder: the one shown, or the one its name field names.
void AddFolder(TForm1& form, const std::string& shown, const std::string& typed) {
    ModalAnswer answer([&](QWidget* modal) {
        auto* dialog = dynamic_cast<SourceFileDialog*>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        dialog->setDirectory(QString::fromStdString(shown));
        dialog->NameField()->setText(QString::fromStdString(typed));
        dialog->FolderButton()->click();
    });
    form.Add1->trigger();
    EXPECT_TRUE(answer.Answered());
}

// A close stops the file under way and starts no other; a new window given
// the same folders (through Add) goes on with the saved job at Go.
TEST_F(FolderRunTest, ACloseDuringAFolderRunStopsTheFileAndStartsNoOther) {
    MakeShares();
    FolderFiles files("/vm/sub/b.bin");
    run_.Files = &files;
    TForm1& form = MakeForm();
    DropFolders();
    form.CSpinEdit2->setValue(1);
    form.Button1->click();
    ASSERT_TRUE(WaitFor([&] { return files.Waiting() == 2; }));
    files.Open();
    form.FormClose();
    EXPECT_EQ(run_.ActiveWorkers.load(), 0);
    EXPECT_EQ(form.Button1->text(), "Go");
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm/sub/deeper/c.bin"));
    EXPECT_FALSE(std::filesystem::exists(DataDir() + "/vm/z.bin"));
    // No tick after the close goes on with the folder, whose job stays saved.
    EXPECT_FALSE(form.Timer1->isActive());
    const std::string ini = ReadFile(DataDir() + "/tavrel.ini");
    EXPECT_NE(ini.find("fname=vm"), std::string::npos) << ini;
    EXPECT_NE(ini.find("fcur=sub/b.bin"), std::string::npos) << ini;

    form_.reset();
    TForm1& again = MakeForm();
    AddFolder(again, Path("one") + "/vm", "");
    AddFolder(again, Path("one"), "../two/vm");
    EXPECT_EQ(SourceRowTexts(0), (QStringList{QString::fromStdString(Path("one") + "/vm"),
                                              QString::fromStdString(Path("one") + "/../two/vm")}));
    again.CSpinEdit2->setValue(64);
    SeenEnd completed;
    {
        const auto answer = CatchEnd(completed);
        again.Button1->click();
        ASSERT_TRUE(WaitFor([&] { return answer->Answered(); }));
    }
    EXPECT_TRUE(completed.Summary.startsWith("Completed: 5 of 5 files"))
        << completed.Summary.toStdString();
    EXPECT_EQ(completed.Results["a.bin"], "done before");
    // The saved job's block size, not the one set, went on with its records.
    EXPECT_EQ(again.CSpinEdit2->value(), 1);
    for (const auto& [rel, bytes] : files_)
        EXPECT_TRUE(ReadFile(DataDir() + "/vm/" + rel) == bytes) << rel;
    EXPECT_TRUE(SavedJobCaptions().isEmpty());
}

}  // namespace
}  // namespace tavrel::test
