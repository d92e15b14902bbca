// A quit that leaves threads behind lets go of the data folder and closes
// the job file first: another program can take the folder at once, and a
// thread that comes back later writes nothing.
#include <atomic>
#include <thread>

#include "DataFolderLock.h"
#include "JobFile.h"
#include "QuitRelease.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using QuitReleaseTest = StoreTest;

TEST_F(QuitReleaseTest, QuitLetsGoOfTheDataFolderAndLaterReleasesStayHarmless) {
    std::string message;
    auto first = std::make_unique<DataFolderLock>();
    ASSERT_EQ(first->Acquire(dir_, "tavrel-copy", message), DataFolderLock::Result::Acquired);
    DataFolderLock second;
    ASSERT_EQ(second.Acquire(dir_, "tavrel", message), DataFolderLock::Result::HeldElsewhere);

    ReleaseForQuit();
    EXPECT_EQ(second.Acquire(dir_, "tavrel", message), DataFolderLock::Result::Acquired)
        << message;
    // The first holder's own end must not close what its numbers now name.
    first.reset();
    DataFolderLock third;
    EXPECT_EQ(third.Acquire(dir_, "tavrel", message), DataFolderLock::Result::HeldElsewhere);
}

TEST_F(QuitReleaseTest, ReleasesRunNewestFirstAndOnlyOnce) {
    std::vector<int> order;
    const uint64_t lock = RegisterQuitRelease([&order] { order.push_back(1); });
    const uint64_t gone = RegisterQuitRelease([&order] { order.push_back(9); });
    RegisterQuitRelease([&order] { order.push_back(2); });
    UnregisterQuitRelease(gone);
    ReleaseForQuit();
    ReleaseForQuit();
    UnregisterQuitRelease(lock);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

// A writer goes on while the store is closed under it: every write that
// returned is in the file, and none lands after the close.
TEST_F(QuitReleaseTest, ClosedStoreKeepsEveryReturnedWriteAndRefusesTheRest) {
    JobFile jobs(path_);
    jobs.WriteString("Job_1", "fname", "f.bin");
    std::atomic<int> written{0};
    std::atomic<bool> refused{false};
    std::thread writer([&] {
        for (int i = 0; i < 1000000 && !refused.load(); ++i) {
            try {
                jobs.WriteInteger("Job_1", "Ofs_" + std::to_string(i), 1);
                written.store(i + 1);
            } catch (const EIniFileException& error) {
                EXPECT_EQ(std::string(error.what()), "Unable to write to " + path_);
                refused.store(true);
            }
        }
    });
    while (written.load() < 50) std::this_thread::yield();
    jobs.Close();
    const std::string atClose = ReadBytes(path_);
    writer.join();
    EXPECT_TRUE(refused.load());
    EXPECT_EQ(ReadBytes(path_), atClose);
    EXPECT_THROW(jobs.EraseSection("Job_1"), EIniFileException);
    EXPECT_THROW(jobs.EraseKeys("Job_1", [](const std::string&, std::string_view) { return true; }),
                 EIniFileException);

    JobFile reread(path_);
    EXPECT_EQ(reread.ReadSection("Job_1").size(), static_cast<size_t>(written.load()) + 1);
    EXPECT_EQ(jobs.ReadString("Job_1", "fname", ""), "f.bin");
}

}  // namespace
}  // namespace tavrel::testing
