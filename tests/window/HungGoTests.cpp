// Go while a share hangs: the window's thread waits for it only a bounded
// time, and the healthy sources copy meanwhile.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "BoundedTasks.h"
#include "FileLayer.h"
#include "WindowFixture.h"

namespace tavrel::test {
namespace {

// The real file layer, except that opens of one path hang until released
// and then fail (a share that stopped answering).
class HangingOpens : public PosixFileLayer {
public:
    explicit HangingOpens(std::string path) : path_(std::move(path)) {}

    int OpenSource(const SourcePath& source, int64_t& size) override {
        if (source.Path != path_) return PosixFileLayer::OpenSource(source, size);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
        return -1;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    const std::string path_;
    std::mutex mutex_;  // guards released_
    std::condition_variable changed_;
    bool released_ = false;
};

using HungGoTest = WindowTest;

TEST_F(HungGoTest, GoReturnsWhileAShareHangsAndTheOthersCopy) {
    std::filesystem::create_directories(Path("hung"));
    std::filesystem::create_directories(Path("sound"));
    const std::string data = Pattern(20 * 65536 + 7);
    WriteFile(Path("hung/data.bin"), data);
    WriteFile(Path("sound/data.bin"), data);
    HangingOpens files(Path("hung/data.bin"));
    run_.Files = &files;
    // Whatever happens below, no thread is left in `files` when it dies.
    struct LetGo {
        HangingOpens& Files;
        ~LetGo() {
            Files.Release();
            EXPECT_TRUE(WaitForLookupThreads(std::chrono::seconds(60)));
        }
    } letGo{files};

    TForm1& form = MakeForm();
    form.AddSourceRow(Path("hung/data.bin"));
    form.AddSourceRow(Path("sound/data.bin"));
    form.CSpinEdit1->setValue(0);
    form.CSpinEdit2->setValue(64);
    // A Go that waits for the hung share would never return: the watchdog
    // lets the share go after a minute, and the test fails then.
    std::atomic<bool> goReturned{false};
    std::atomic<bool> letGoByWatchdog{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!goReturned.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!goReturned.load()) {
            letGoByWatchdog.store(true);
            files.Release();
        }
    });
    form.Button1->click();
    goReturned.store(true);
    watchdog.join();
    EXPECT_FALSE(letGoByWatchdog.load()) << "Go waited for the hung share";
    EXPECT_EQ(form.Button1->text(), "Cancel");

    // Every block from the healthy share while the other still hangs.
    EXPECT_TRUE(QTest::qWaitFor(
        [this, &data] { return run_.DoneBytes.load() == static_cast<int64_t>(data.size()); },
        60000));
    files.Release();
    ASSERT_TRUE(WaitForWorkersToEnd(60000));
    form.Timer1Timer();
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(ReadFile(DataDir() + "/data.bin"), data);
}

// The same on real shares, which the host test gives through the
// environment: TAVREL_HUNG_SOURCE on a share that hangs (a gvfs open of it
// blocks for about a minute), TAVREL_SOUND_SOURCE the same file on a sound
// one. Skipped without them.
TEST_F(HungGoTest, GoReturnsWhileARealShareHangs) {
    const char* hung = std::getenv("TAVREL_HUNG_SOURCE");
    const char* sound = std::getenv("TAVREL_SOUND_SOURCE");
    if (!hung || !sound) GTEST_SKIP() << "no shares given";
    TForm1& form = MakeForm();
    form.AddSourceRow(hung);
    form.AddSourceRow(sound);
    form.CSpinEdit1->setValue(1000);
    form.CSpinEdit2->setValue(256);
    const auto pressed = std::chrono::steady_clock::now();
    form.Button1->click();
    const double goSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    std::printf("Go returned after %.2f s\n", goSeconds);
    // A hang guard, far from both: a Go that waits for the share waits as
    // long as its open blocks.
    EXPECT_LT(goSeconds, 30.0) << "Go waited for the hung share";
    EXPECT_EQ(form.Button1->text(), "Cancel");

    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(sound));
    ASSERT_TRUE(QTest::qWaitFor([this] { return run_.DoneBytes.load() > 0; }, 120000));
    std::printf("first block %.2f s after Go was pressed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
    // The monitor runs as in the program: the run completes without the
    // worker of the hung share, whose open is given up.
    ASSERT_TRUE(QTest::qWaitFor([&form] { return form.Button1->text() == "Go"; }, 240000));
    EXPECT_EQ(form.Panel(0)->text(), "Completed");
    EXPECT_EQ(run_.DoneBytes.load(), size);
    EXPECT_EQ(ReadFile(DataDir() + "/" + std::filesystem::path(sound).filename().string()),
              ReadFile(sound));
}

}  // namespace
}  // namespace tavrel::test
