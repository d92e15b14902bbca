#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

// A tmpfs mounted over the test's folder, for a read-only folder or a full
// disk even when the tests run as root (permission bits do not stop root).
class ScratchMount {
public:
    ScratchMount(const std::string& dir, const std::string& options) : dir_(dir) {
        mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScratchMount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    bool RemountReadOnly() {
        return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

void ExpectWriteError(const std::string& path, const std::function<void()>& write) {
    try {
        write();
        ADD_FAILURE() << "the write did not fail";
    } catch (const EIniFileException& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
    }
}

// Every kind of write in a folder that cannot be written: an error naming the
// file, the old bytes untouched, and no file left behind.
void ExpectReadOnlyFolder(const std::string& path, const std::string& before,
                          const std::function<std::vector<std::string>()>& entries) {
    JobFile jobFile(path);
    ExpectWriteError(path, [&] { jobFile.WriteInteger("Job_1", "zl", 7); });
    ExpectWriteError(path, [&] { jobFile.WriteInteger("Job_1", "Ofs_0", 65536); });
    ExpectWriteError(path, [&] { jobFile.WriteInteger("Job_2", "zl", 1); });
    if (before.empty()) {
        jobFile.EraseSection("Job_1");  // nothing to erase: nothing to write
        EXPECT_TRUE(entries().empty());
    } else {
        ExpectWriteError(path, [&] { jobFile.EraseSection("Job_1"); });
        EXPECT_EQ(ReadBytes(path), before);
        EXPECT_EQ(entries(), std::vector<std::string>{"tavrel.ini"});
        EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", 0), 5);
    }
}

using JobFileFailure = StoreTest;

TEST_F(JobFileFailure, ReadOnlyFolder) {
    const std::string folder = dir_ + "/ro";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/tavrel.ini";
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    for (const std::string before : {"", "[Job_1]\nzl=5\n[Job_3]\nx=1\n"}) {
        SCOPED_TRACE(before.empty() ? "no job file yet" : "existing job file");
        if (geteuid() == 0) {
            ScratchMount scratch(folder, "size=1m,mode=0755");
            if (!scratch.Mounted()) GTEST_SKIP() << "running as root and cannot mount a tmpfs";
            if (!before.empty()) WriteBytes(path, before);
            ASSERT_TRUE(scratch.RemountReadOnly());
            ExpectReadOnlyFolder(path, before, entries);
        } else {
            if (!before.empty()) WriteBytes(path, before);
            ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
            ExpectReadOnlyFolder(path, before, entries);
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
            unlink(path.c_str());
        }
    }
}

// Something that is not a file under the job file's name: reads give their
// defaults, writes fail, nothing is touched.
TEST_F(JobFileFailure, JobFileNameTakenByAFolder) {
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    JobFile jobFile(path_);
    EXPECT_EQ(jobFile.ReadString("Job_1", "fname", "none"), "none");
    EXPECT_FALSE(jobFile.SectionExists("Job_1"));
    ExpectWriteError(path_, [&] { jobFile.WriteInteger("Job_1", "zl", 1); });
    ExpectWriteError(path_, [&] { jobFile.EraseSection("Job_1"); });
    EXPECT_TRUE(std::filesystem::is_empty(path_));
    EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.ini"});
}

// Writes records until the disk refuses one: every record whose call
// returned is in the file, the refused one is not, and the file is exactly
// what it was before the refused call. On a full disk a rewrite then fails
// the same way, leaving no temporary file.
void FillUntilRefused(const std::string& path, const std::string& folder, bool diskFull) {
    JobFile jobFile(path);
    jobFile.WriteInteger("Job_1", "zl", 5);
    jobFile.WriteString("Job_2", "fname", "data.bin");
    int done = 0;
    std::string before;
    for (;; ++done) {
        before = ReadBytes(path);
        try {
            jobFile.WriteInteger("Job_2", "Ofs_" + std::to_string(done * 65536LL), 65536);
        } catch (const EIniFileException& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + path);
            break;
        }
        ASSERT_LT(done, 1000000) << "the disk never filled up";
    }
    ASSERT_GT(done, 0);
    EXPECT_EQ(ReadBytes(path), before);

    if (diskFull) {
        ExpectWriteError(path, [&] { jobFile.WriteInteger("Job_1", "zl", 6); });
        ExpectWriteError(path, [&] { jobFile.EraseSection("Job_2"); });
        EXPECT_EQ(ReadBytes(path), before);
    }
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path() != path && entry.path().filename() != "filler") {
            entries.push_back(entry.path().filename().string());
        }
    }

    JobFile reader(path);
    EXPECT_EQ(reader.ReadInteger("Job_1", "zl", 0), 5);
    for (int i = 0; i < done; ++i) {
        ASSERT_EQ(reader.ReadInteger("Job_2", "Ofs_" + std::to_string(i * 65536LL), 0), 65536)
            << "record " << i;
    }
    EXPECT_EQ(reader.ReadInteger("Job_2", "Ofs_" + std::to_string(done * 65536LL), 0), 0);
    EXPECT_TRUE(entries.empty()) << "left behind: " << entries.front();
}

TEST_F(JobFileFailure, FullDisk) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string folder = dir_ + "/full";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ScratchMount scratch(folder, "size=64k");
    if (!scratch.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    // The rest of the disk is taken by another file.
    WriteBytes(folder + "/filler", std::string(40 * 1024, 'f'));
    FillUntilRefused(folder + "/tavrel.ini", folder, true);
}

// The file size limit cuts a write short anywhere in a line, the way a full
// disk does, and needs no privileges.
TEST_F(JobFileFailure, FileSizeLimit) {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {};
    struct sigaction oldAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    struct rlimit limit = old;
    limit.rlim_cur = 3001;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    FillUntilRefused(path_, dir_, false);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &oldAction, nullptr);
}

}  // namespace
}  // namespace tavrel::testing
