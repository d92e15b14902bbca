// Shared pieces of the engine tests: a temporary folder, files with known
// bytes, row texts recorded per row, a file layer that fails, blocks or
// slows on demand, and a run driven to its end as the monitor would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EndRun.h"
#include "FileLayer.h"
#include "JobFile.h"
#include "PauseCancel.h"
#include "RunState.h"
#include "RunTick.h"
#include "SourceRow.h"
#include "StartRun.h"

namespace tavrel::test {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Deterministic bytes that differ from block to block.
std::string PatternBytes(size_t size, uint32_t seed = 1);
// The SHA-256 of the bytes in lower-case hex, as sha256sum writes it.
std::string Sha256Hex(const std::string& bytes);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Bytes [offset, offset + length) of a file; shorter when the file ends.
std::string ReadRange(const std::string& path, int64_t offset, size_t length);
void MakeSparse(const std::string& path, int64_t size);

// The Read and State texts of one row, in the order reported.
class RowLog {
public:
    using Time = std::chrono::steady_clock::time_point;

    SourceRow Row(const std::string& path);
    std::vector<std::string> States() const;
    std::vector<std::string> Reads() const;
    std::vector<std::string> Problems() const;
    bool SawState(const std::string& state) const;
    // When the state was first reported (the epoch if never).
    Time FirstReport(const std::string& state) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> states_;
    std::vector<Time> stateTimes_;
    std::vector<std::string> reads_;
    std::vector<std::string> problems_;
};

// Wraps the real file layer; rules are set per source path.
class FaultyFiles : public PosixFileLayer {
public:
    struct Rule {
        bool FailOpen = false;     // every open fails
        int OpensBeforeFail = -1;  // >= 0: that many opens succeed, then all fail
        bool FailRead = false;     // every read fails
        bool BlockReads = false;   // reads wait until ReleaseReads()
        int SlowReadMs = 0;        // every read takes this much longer

        // What a network share's client does to single preads, as measured on
        // SMB mounts; each counts down, pread by pread.
        // A pread comes back with half of what was asked and no error. The
        // pread after it on the same file gets zeros where the missing half
        // was: what a continued read finds in pages a broken reply left.
        int ShortReads = 0;
        int FailedReads = 0;  // a pread fails with ReadErrno
        int ReadErrno = EIO;
        int StalledReads = 0;  // a pread waits StallReadMs, then reads whole
        int StallReadMs = 0;
        // >= 0: after that many opens, every open blocks until
        // ReleaseOpens(), then fails.
        int BlockOpensAfter = -1;
        // The source is read direct (O_DIRECT), as a source on FUSE is.
        bool Direct = false;
        // Its attributes stay as first seen, as a share's cached ones do
        // (sshfs keeps them 20 s): a rewrite moves none of its times.
        bool FrozenFacts = false;
        // >= 0: its reads end at this byte with no error, whatever its size
        // says (as a file of /sys does).
        int64_t EndsAt = -1;
    };
    void SetRule(const std::string& path, Rule rule);
    // Lets blocked reads go, and every later read too.
    void ReleaseReads();
    // Waits (hang guard: 30 s) until `count` reads are blocked in total.
    bool WaitBlockedReads(int count);
    // Lets blocked opens fail, and every later open of those sources too.
    void ReleaseOpens();
    // Waits (hang guard: 30 s) until `count` opens are blocked in total.
    bool WaitBlockedOpens(int count);
    int ReadsOf(const std::string& path) const;
    // Short, failed and stalled preads of the source's rule not yet made.
    int PreadFaultsLeft(const std::string& path) const;
    // Forced looks at the source's attributes (FreshFactsAt).
    int FreshLooksAt(const std::string& path) const;

    // Target faults: the next `count` writes fail with `err`.
    void FailTargetWrites(int count, int err) {
        writeError_.store(err);
        failWrites_.store(count);
    }
    // The next `count` syncs of the target fail with `err`.
    void FailTargetSyncs(int count, int err) {
        syncError_.store(err);
        failSyncs_.store(count);
    }
    // Called after each successful sync of the target.
    std::function<void()> OnTargetSynced;
    // End-of-run faults: the cut to size or the rename fails with this errno.
    std::atomic<int> CutError{0};
    std::atomic<int> RenameError{0};
    // Read buffers of more than this many bytes cannot be had (0: no limit).
    std::atomic<int32_t> MaxBuffer{0};
    // The file system does not know renameat2's RENAME_NOREPLACE.
    std::atomic<bool> NoRenameFlag{false};
    // The data folder counts as a network folder.
    std::atomic<bool> NetworkData{false};

    int OpenSource(const SourcePath& source, int64_t& size) override;
    bool ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) override;
    void CloseSource(int fd) override;
    int FactsOf(int fd, FileFacts& facts) override;
    int FreshFactsAt(const SourcePath& source, FileFacts& facts) override;
    ReadBuffer NewReadBuffer(int32_t bytes) override;
    int WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) override;
    int SyncTarget(int fd) override;
    int CutTo(const std::string& path, int64_t size, int64_t& found) override;
    int RenameNoReplace(const std::string& from, const std::string& to) override;
    bool NetworkFolder(const std::string& folder) override {
        return NetworkData.load() || PosixFileLayer::NetworkFolder(folder);
    }

protected:
    int RenameWithoutReplace(const std::string& from, const std::string& to) override;
    ssize_t ReadSource(int fd, void* buffer, size_t count, off_t offset) override;

private:
    Rule RuleFor(int fd, std::string* path = nullptr);
    // The part of a file that the next pread of it finds zeroed.
    struct Zeroed {
        int64_t From = 0;
        int64_t To = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Rule> rules_;
    std::map<std::string, int> opens_;
    std::map<std::string, int> reads_;
    std::map<std::string, int> freshLooks_;
    std::map<int, std::string> fdPaths_;
    std::map<int, Zeroed> zeroed_;
    std::map<std::string, FileFacts> frozen_;  // for FrozenFacts: as first seen
    bool released_ = false;
    int blocked_ = 0;
    bool opensReleased_ = false;
    int blockedOpens_ = 0;
    std::atomic<int> failWrites_{0};
    std::atomic<int> failSyncs_{0};
    std::atomic<int> writeError_{0};
    std::atomic<int> syncError_{0};
};

class NullObserver : public StartObserver {
public:
    void ShowStatus(const std::string& text) override { statuses.push_back(text); }
    void ShowProgress(int percent) override {
        progress.push_back(percent);
        if (OnProgress) OnProgress(percent);
    }
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::function<void(int)> OnProgress;
};

// Waits (hang guard: 60 s) until the run's last worker has counted out.
bool WaitWorkersEnded(RunState& run);
// Waits (hang guard: 60 s) until `done` holds; checked on every wake of the
// run and at least every 5 ms.
bool WaitUntil(RunState& run, const std::function<bool()>& done);

// A test's own run: job file, data folder, file layer and row logs.
class EngineTest : public ::testing::Test {
protected:
    EngineTest();
    ~EngineTest() override;

    // A source file in the temporary folder.
    std::string Source(const std::string& name, const std::string& bytes);
    // Starts a run over these paths (one RowLog each); `adjust` sets what
    // else the run is given (a checksum, compare mode).
    StartResult Start(const std::vector<std::string>& paths, int32_t blockKb, int32_t pauseMs = 0,
                      const std::string& section = "Job_1",
                      const std::function<void(StartInput&)>& adjust = {});
    // Waits for the workers (and a checksum's tail), ticks once as the
    // monitor would and ends the run.
    EndResult Finish();
    std::string IniPath() const { return data / "tavrel.ini"; }
    std::string DataPath(const std::string& name) const { return data / name; }
    // Every "Ofs_" record of `section` for a plan of `blockBytes` over `size`.
    std::map<int64_t, int32_t> Records(int64_t size, uint32_t blockBytes,
                                       const std::string& section = "Job_1");

    TempDir dir;
    TempDir data;
    std::unique_ptr<JobFile> jobs;
    FaultyFiles files;
    RunState run;
    std::vector<std::unique_ptr<RowLog>> logs;
    NullObserver observer;
};

}  // namespace tavrel::test
