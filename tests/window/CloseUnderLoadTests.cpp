// A close while one source hangs in a read and the other copies fast, on a
// machine kept busy beside it: the close lands at many moments of the run
// (inside a tick, at the end of a file, between the files of a folder,
// while the hung read holds the run) and always ends in the wait box or in
// the end of the run, with the monitor stopped; every block the job file
// records holds the source's bytes, and every block counted is recorded.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CloseWait.h"
#include "FileLayer.h"
#include "FolderJob.h"
#include "JobFile.h"
#include "RunState.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

constexpr int kBlockKb = 64;
constexpr size_t kBlock = kBlockKb * 1024;

// The real file layer, except that worker reads of one share (the paths
// that start with a prefix) hang from its n-th read on, until the test
// lets them go.
class HungReads : public PosixFileLayer {
public:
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
            if (std::this_thread::get_id() != windowThread_ &&
                paths_[fd].compare(0, hungPath_.size(), hungPath_) == 0 &&
                reads_++ >= readsBefore_ && !released_) {
                ++hung_;
                changed_.wait(lock, [this] { return released_; });
                --hung_;
                changed_.notify_all();
            }
        }
        return PosixFileLayer::ReadAt(fd, buffer, length, offset);
    }

    int Hung() {
        std::lock_guard lock(mutex_);
        return hung_;
    }

    void Arm(const std::string& path, int readsBefore) {
        std::lock_guard lock(mutex_);
        hungPath_ = path;
        readsBefore_ = readsBefore;
        reads_ = 0;
        released_ = false;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // A hang guard only: let go, the hung reads return at once.
    bool WaitNoneHung() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return hung_ == 0; });
    }

private:
    const std::thread::id windowThread_ = std::this_thread::get_id();
    std::mutex mutex_;  // guards every member below
    std::condition_variable changed_;
    std::map<int, std::string> paths_;
    std::string hungPath_;
    int readsBefore_ = 0;
    int reads_ = 0;
    int hung_ = 0;
    bool released_ = true;
};

// Threads that spin for as long as the test runs: a busy machine.
class BusyMachine {
public:
    explicit BusyMachine(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
            });
    }
    ~BusyMachine() {
        stop_.store(true);
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Answers every modal widget that opens, from the event loop it runs in.
class EveryModal {
public:
    explicit EveryModal(std::function<void(QWidget*)> act) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [act = std::move(act)] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible()) act(modal);
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

// What became of one close.
struct Trial {
    bool Ended = false;       // the window went, no worker is left, the run is idle
    bool TickedOn = false;    // the monitor still ran after the close
    int64_t Recorded = 0;     // bytes of the records of the file under way
    int64_t Counted = 0;      // bytes its run counted as done
    int WrongRecords = 0;     // records whose bytes in the .tmp are not the source's
    int WrongFiles = 0;       // finished files that are not the source's
    std::string Unfinished;   // the file whose records stay, if any
    QStringList Boxes;        // the boxes that came
};

class CloseUnderLoadTest : public WindowTest {
protected:
    // The records of `section` against the bytes of `tmpPath`.
    static void CheckRecords(JobFile& jobs, const std::string& section,
                             const std::string& tmpPath, const std::string& want, Trial& trial) {
        std::ifstream in(tmpPath, std::ios::binary);
        const std::string tmp((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        jobs.VisitRecords(
            section,
            [&](int64_t offset, int32_t length) {
                trial.Recorded += length;
                const auto at = static_cast<size_t>(offset);
                const auto bytes = static_cast<size_t>(length);
                if (tmp.size() < at + bytes || tmp.compare(at, bytes, want, at, bytes) != 0)
                    ++trial.WrongRecords;
            },
            [](std::string_view, std::string_view) {});
    }

    // Starts a run of `rows` in a new window on a new data folder, closes
    // the window `closeAfterMs` after a read has hung (or the run ended
    // first), and lets the hung read go once the wait box is up.
    Trial CloseDuringRun(const std::vector<std::string>& rows, int closeAfterMs,
                         HungReads& files,
                         const std::function<void(const std::string&, JobFile&, const std::string&,
                                                  Trial&)>& check) {
        QTemporaryDir dataDir;
        EXPECT_TRUE(dataDir.isValid());
        const std::string data = dataDir.path().toStdString();
        RunState run;
        run.Files = &files;
        Trial trial;
        {
            TForm1 form(data, run);
            form.SetQuitAnyway([] {});
            for (const std::string& row : rows) form.AddSourceRow(row);
            form.CSpinEdit1->setValue(0);
            form.CSpinEdit2->setValue(kBlockKb);
            form.show();
            bool waitBox = false;
            EveryModal answer([&](QWidget* modal) {
                if (dynamic_cast<CloseWaitDialog*>(modal)) {
                    if (!waitBox) files.Release();
                    waitBox = true;
                    return;
                }
                trial.Boxes << modal->objectName();
                static_cast<QDialog*>(modal)->accept();
            });
            form.Button1->click();
            const std::string section = form.JobSection();
            // A hang guard only: the share hangs at once, or the run ends.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return files.Hung() > 0 || form.Button1->text() == "Go"; }, 60000));
            QTimer::singleShot(closeAfterMs, &form, [&form] { form.close(); });
            // A hang guard, not a timing assumption.
            trial.Ended = QTest::qWaitFor(
                [&] { return !form.isVisible() && run.ActiveWorkers.load() == 0; }, 60000);
            if (waitBox) trial.Boxes << QStringLiteral("CloseWaitDialog");
            // Whatever came of the close, the monitor may not go on.
            QTest::qWait(200);
            trial.TickedOn = form.Timer1->isActive();
            trial.Ended = trial.Ended && form.Button1->text() == "Go";
            files.Release();
            EXPECT_TRUE(files.WaitNoneHung());
            trial.Counted = run.DoneBytes.load();
            // A window that did not end its run ends it here, for the checks.
            if (run.ActiveWorkers.load() != 0 || form.Button1->text() != "Go") form.FormClose();
            JobFile jobs(data + "/tavrel.ini");
            check(data, jobs, section, trial);
        }
        return trial;
    }

    static std::string Describe(const Trial& trial) {
        return "ended " + std::to_string(trial.Ended) + ", ticked on " +
               std::to_string(trial.TickedOn) + ", unfinished '" + trial.Unfinished +
               "', recorded " + std::to_string(trial.Recorded) + ", counted " +
               std::to_string(trial.Counted) + ", wrong records " +
               std::to_string(trial.WrongRecords) + ", wrong files " +
               std::to_string(trial.WrongFiles) + ", boxes " +
               trial.Boxes.join(",").toStdString();
    }

    static bool Sound(const Trial& trial) {
        return trial.Ended && !trial.TickedOn && trial.WrongRecords == 0 &&
               trial.WrongFiles == 0 && (trial.Unfinished.empty() || trial.Recorded == trial.Counted);
    }
};

TEST_F(CloseUnderLoadTest, ACloseDuringAHungReadEndsInTheBoxOrTheEndAndKeepsEveryRecord) {
    // One file on a fast local disk and on a share whose reads hang...
    std::filesystem::create_directories(Path("local"));
    std::filesystem::create_directories(Path("host"));
    const std::string file = Pattern(40 * kBlock + 1234);
    WriteFile(Path("local/data.bin"), file);
    WriteFile(Path("host/data.bin"), file);
    // ...and a folder of a few files on both.
    const std::map<std::string, std::string> tree = {
        {"a.bin", Pattern(6 * kBlock + 5)}, {"b.bin", Pattern(9 * kBlock + 77)},
        {"c.bin", Pattern(3 * kBlock)},     {"d.bin", Pattern(12 * kBlock + 1)},
        {"e.bin", Pattern(7 * kBlock + 9)},
    };
    for (const char* share : {"local", "host"}) {
        std::filesystem::create_directories(Path(share) + "/vm");
        for (const auto& [rel, bytes] : tree) WriteFile(Path(share) + "/vm/" + rel, bytes);
    }
    HungReads files;
    BusyMachine busy(3);

    int unsound = 0;
    for (int i = 0; i < 40; ++i) {
        const int closeAfterMs = i * 37 % 600;
        Trial trial;
        if (i % 5 == 0) {
            files.Arm(Path("host/data.bin"), i / 5 % 3);
            trial = CloseDuringRun(
                {Path("local/data.bin"), Path("host/data.bin")}, closeAfterMs, files,
                [&](const std::string& data, JobFile& jobs, const std::string& section,
                    Trial& seen) {
                    if (std::filesystem::exists(data + "/data.bin")) {
                        if (ReadFile(data + "/data.bin") != file) ++seen.WrongFiles;
                        return;
                    }
                    seen.Unfinished = "data.bin";
                    CheckRecords(jobs, section, data + "/data.bin.tmp", file, seen);
                });
        } else {
            files.Arm(Path("host/vm/"), i % 7);
            trial = CloseDuringRun(
                {Path("local") + "/vm", Path("host") + "/vm"}, closeAfterMs, files,
                [&](const std::string& data, JobFile& jobs, const std::string& section,
                    Trial& seen) {
                    for (const auto& [rel, bytes] : tree)
                        if (std::filesystem::exists(data + "/vm/" + rel) &&
                            ReadFile(data + "/vm/" + rel) != bytes)
                            ++seen.WrongFiles;
                    seen.Unfinished = CurrentFolderFile(jobs, section);
                    if (seen.Unfinished.empty()) return;
                    CheckRecords(jobs, FolderFileSection(section),
                                 data + "/vm/" + seen.Unfinished + ".tmp",
                                 tree.at(seen.Unfinished), seen);
                });
        }
        EXPECT_TRUE(Sound(trial)) << "close " << i << " (" << closeAfterMs
                                  << " ms after Go): " << Describe(trial);
        if (!Sound(trial) && ++unsound == 3) break;  // enough to see it
    }
}

}  // namespace
}  // namespace tavrel::test
