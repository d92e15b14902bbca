/*
 * Gives the engine tests a real run over temporary files, with failures switched on per source
 * path or per kind of call. EngineTest::Start builds rows whose reports land in RowLogs, StartRun
 * drives workers through FaultyFiles, and Finish waits, ticks once and calls EndRun. FaultyFiles
 * finds the rule for a descriptor through the path noted when it was opened, then fails, blocks or
 * alters the call or hands it to PosixFileLayer. Its maps and block counters share one mutex,
 * which is not held during real file calls, so a blocked or slow read does not stop other threads.
 * A blocked run needs ReleaseReads or ReleaseOpens before Finish, or the wait there times out.
 */
#include "EngineFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "Digest.h"
#include "RunState.h"

namespace tavrel::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-engine-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, so path_ can only be taken from it afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep the destructor from throwing. Owner rights come back first
    // because remove_all cannot empty a folder whose write or search permission a test took away.
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// One xorshift state runs on through all bytes and the low byte of each step is kept. The same
// seed therefore gives the same bytes on each call, and a shorter size gives a prefix of a longer
// one.
std::string PatternBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

std::string Sha256Hex(const std::string& bytes) {
    Hasher hash(DigestKind::Sha256);
    hash.Update(bytes.data(), bytes.size());
    return hash.FinishHex();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, just as an empty file does; check existence
// separately where the difference matters.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadRange(const std::string& path, int64_t offset, size_t length) {
    std::string bytes(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    // Both a failed read and an offset past the end come back as an empty string.
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
}

void MakeSparse(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // ftruncate sets the length without writing data, so the added range reads as zeros. The open
    // does not truncate: bytes already there below the size stay.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot make " + path);
    ::close(fd);
}

// The callbacks hold a plain pointer to this log, so it must neither move nor die while a run can
// still report. EngineTest keeps each log behind a unique_ptr for that reason: growing the vector
// leaves the logs where they are.
SourceRow RowLog::Row(const std::string& path) {
    SourceRow row;
    row.Path = path;
    row.ReportRead = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        reads_.push_back(text);
    };
    // Text and time are pushed under one lock, so states_[i] and stateTimes_[i] belong together;
    // FirstReport relies on it.
    row.ReportState = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        states_.push_back(text);
        stateTimes_.push_back(std::chrono::steady_clock::now());
    };
    row.ReportProblem = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        problems_.push_back(text);
    };
    return row;
}

std::vector<std::string> RowLog::States() const {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<std::string> RowLog::Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::vector<std::string> RowLog::Problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

RowLog::Time RowLog::FirstReport(const std::string& state) const {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < states_.size(); ++i)
        if (states_[i] == state) return stateTimes_[i];
    return {};
}

bool RowLog::SawState(const std::string& state) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : states_)
        if (s == state) return true;
    return false;
}

namespace {

// Takes one unit from a fault counter. A failed exchange reloads left, so threads racing for a
// count of 2 get true exactly twice and the counter never drops below zero.
bool TakeOne(std::atomic<int>& counter) {
    int left = counter.load();
    while (left > 0)
        if (counter.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

}  // namespace

// Replaces the whole rule and restarts the open count, so OpensBeforeFail and BlockOpensAfter
// count from here. The read count and the release flags carry on. A frozen snapshot survives if
// the new rule freezes too.
void FaultyFiles::SetRule(const std::string& path, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_[path] = rule;
    opens_[path] = 0;
    if (!rule.FrozenFacts) frozen_.erase(path);
}

int FaultyFiles::FreshLooksAt(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = freshLooks_.find(path);
    return it == freshLooks_.end() ? 0 : it->second;
}

// The first successful look under FrozenFacts is stored and later looks by descriptor or path get
// that copy. The lock is dropped for the real call; if two threads get there together, emplace
// keeps the snapshot stored first.
int FaultyFiles::FactsOf(int fd, FileFacts& facts) {
    std::string path;
    Rule rule;
    {
        std::lock_guard lock(mutex_);
        rule = RuleFor(fd, &path);
        if (rule.FrozenFacts && frozen_.count(path)) {
            facts = frozen_[path];
            return 0;
        }
    }
    const int err = PosixFileLayer::FactsOf(fd, facts);
    if (err == 0 && rule.FrozenFacts) {
        std::lock_guard lock(mutex_);
        frozen_.emplace(path, facts);
    }
    return err;
}

// Counts the look even when the answer is frozen. It serves a snapshot but never makes one: until
// FactsOf has stored it, the real attributes come through.
int FaultyFiles::FreshFactsAt(const SourcePath& source, FileFacts& facts) {
    const std::string& path = source.Path;
    {
        std::lock_guard lock(mutex_);
        ++freshLooks_[path];
        auto rule = rules_.find(path);
        if (rule != rules_.end() && rule->second.FrozenFacts && frozen_.count(path)) {
            facts = frozen_[path];
            return 0;
        }
    }
    return PosixFileLayer::FreshFactsAt(source, facts);
}

// The release is one-way: released_ is not set back, so a BlockReads rule given later in the same
// test no longer blocks.
void FaultyFiles::ReleaseReads() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

// blocked_ only goes up, so reads that were already let go still count towards the total.
bool FaultyFiles::WaitBlockedReads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_ >= count; });
}

int FaultyFiles::ReadsOf(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(path);
    return it == reads_.end() ? 0 : it->second;
}

void FaultyFiles::ReleaseOpens() {
    std::lock_guard lock(mutex_);
    opensReleased_ = true;
    changed_.notify_all();
}

bool FaultyFiles::WaitBlockedOpens(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return blockedOpens_ >= count; });
}

int FaultyFiles::PreadFaultsLeft(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = rules_.find(path);
    if (it == rules_.end()) return 0;
    return it->second.ShortReads + it->second.FailedReads + it->second.StalledReads;
}

int FaultyFiles::OpenSource(const SourcePath& source, int64_t& size) {
    const std::string& path = source.Path;
    Rule rule;
    {
        std::unique_lock lock(mutex_);
        rule = rules_.count(path) ? rules_[path] : Rule{};
        // The count before this open decides, and refused opens are counted too. With
        // OpensBeforeFail at 2, opens 0 and 1 pass and open 2 fails; with 0 the first one fails
        // already.
        int opened = opens_[path]++;
        if (rule.FailOpen || (rule.OpensBeforeFail >= 0 && opened >= rule.OpensBeforeFail))
            return -1;
        if (rule.BlockOpensAfter >= 0 && opened >= rule.BlockOpensAfter) {
            if (!opensReleased_) {
                ++blockedOpens_;
                changed_.notify_all();
                // The wait gives up the mutex, so other sources can still be opened and
                // ReleaseOpens can get in.
                changed_.wait(lock, [this] { return opensReleased_; });
            }
            return -1;
        }
    }
    int fd = PosixFileLayer::OpenSource(source, size);
    // O_DIRECT is added to the descriptor's existing flags. If the file system refuses it, the
    // open fails rather than quietly reading through the cache.
    if (fd >= 0 && rule.Direct && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_DIRECT) != 0) {
        PosixFileLayer::CloseSource(fd);
        return -1;
    }
    if (fd >= 0) {
        std::lock_guard lock(mutex_);
        // The system reuses descriptor numbers, so a zeroed range left by an earlier file under
        // this number must go, or it would spoil the new file's first read.
        fdPaths_[fd] = path;
        zeroed_.erase(fd);
    }
    return fd;
}

// Each call uses up at most one counted fault: short ones first, then failed, then stalled. The
// fault is chosen under the lock and carried out after it, so a stall holds up only its own
// thread.
ssize_t FaultyFiles::ReadSource(int fd, void* buffer, size_t count, off_t offset) {
    enum class Fault { None, Short, Fail, Stall } fault = Fault::None;
    int err = 0;
    int stallMs = 0;
    std::optional<Zeroed> zeroed;
    {
        std::lock_guard lock(mutex_);
        auto path = fdPaths_.find(fd);
        auto rule = path == fdPaths_.end() ? rules_.end() : rules_.find(path->second);
        // The range is taken out before this call can store its own, so it affects just the next
        // read of the descriptor, whether or not that read overlaps it.
        if (auto z = zeroed_.find(fd); z != zeroed_.end()) {
            zeroed = z->second;
            zeroed_.erase(z);
        }
        if (rule != rules_.end()) {
            // A reference, not a copy: the countdown must reach the stored rule, where
            // PreadFaultsLeft looks.
            Rule& r = rule->second;
            if (r.ShortReads > 0) {
                --r.ShortReads;
                fault = Fault::Short;
            } else if (r.FailedReads > 0) {
                --r.FailedReads;
                fault = Fault::Fail;
                err = r.ReadErrno;
            } else if (r.StalledReads > 0) {
                --r.StalledReads;
                fault = Fault::Stall;
                stallMs = r.StallReadMs;
            }
        }
    }
    if (fault == Fault::Fail) {
        errno = err;
        return -1;
    }
    if (fault == Fault::Stall) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    size_t want = fault == Fault::Short ? count / 2 : count;
    {
        // Looks the rule up again because the lock was free during a stall and SetRule may have
        // changed it. With EndsAt 5000, a read of 4096 at offset 4096 shrinks to 904, and one at
        // 8192 to 0.
        std::lock_guard lock(mutex_);
        auto path = fdPaths_.find(fd);
        auto rule = path == fdPaths_.end() ? rules_.end() : rules_.find(path->second);
        if (rule != rules_.end() && rule->second.EndsAt >= 0)
            want = static_cast<size_t>(
                std::clamp<int64_t>(rule->second.EndsAt - offset, 0, static_cast<int64_t>(want)));
    }
    const ssize_t got = PosixFileLayer::ReadSource(fd, buffer, want, offset);
    if (got <= 0) return got;
    char* bytes = static_cast<char*>(buffer);
    if (fault == Fault::Short) {
        // The rest of the range is zero-filled, and stays so for the next read.
        std::memset(bytes + got, 0, count - static_cast<size_t>(got));
        std::lock_guard lock(mutex_);
        // A read of 4096 at offset 0 that got 2048 records 2048 to 4096, the half that the next
        // read will find zeroed.
        zeroed_[fd] = {offset + got, offset + static_cast<int64_t>(count)};
    }
    if (zeroed) {
        // Only the overlap with what was read is cleared. For a range of 2048 to 4096 and 2048
        // bytes read at offset 1024, that is 2048 to 3072: 1024 bytes, starting 1024 into the
        // buffer.
        const int64_t from = std::max<int64_t>(zeroed->From, offset);
        const int64_t to = std::min<int64_t>(zeroed->To, offset + got);
        if (from < to) std::memset(bytes + (from - offset), 0, static_cast<size_t>(to - from));
    }
    return got;
}

// The caller must hold mutex_. The result is a copy, so changing it does not alter the stored
// rule; an unknown descriptor gets the default rule, which has no faults.
FaultyFiles::Rule FaultyFiles::RuleFor(int fd, std::string* path) {
    auto it = fdPaths_.find(fd);
    if (it == fdPaths_.end()) return {};
    if (path) *path = it->second;
    auto rule = rules_.find(it->second);
    return rule == rules_.end() ? Rule{} : rule->second;
}

bool FaultyFiles::ReadAt(int fd, char* buffer, uint32_t length, int64_t offset) {
    Rule rule;
    {
        std::unique_lock lock(mutex_);
        std::string path;
        rule = RuleFor(fd, &path);
        // Counted before any blocking or failure, so ReadsOf includes reads that are still waiting
        // and reads that fail.
        ++reads_[path];
        if (rule.BlockReads && !released_) {
            ++blocked_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
    }
    if (rule.FailRead) return false;
    if (rule.SlowReadMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.SlowReadMs));
    return PosixFileLayer::ReadAt(fd, buffer, length, offset);
}

void FaultyFiles::CloseSource(int fd) {
    {
        // The entry goes before the descriptor is closed. The other way round, another thread
        // could open a file under the same number in between and lose its fresh entry here.
        std::lock_guard lock(mutex_);
        fdPaths_.erase(fd);
    }
    PosixFileLayer::CloseSource(fd);
}

ReadBuffer FaultyFiles::NewReadBuffer(int32_t bytes) {
    const int32_t limit = MaxBuffer.load();
    // The limit itself is still granted: with 65536, a request for 65536 bytes passes and 65537
    // gets null.
    if (limit > 0 && bytes > limit) return nullptr;
    return PosixFileLayer::NewReadBuffer(bytes);
}

int FaultyFiles::WriteAt(int fd, const char* buffer, uint32_t length, int64_t offset) {
    // An injected failure returns before the real write, so the target keeps its old bytes.
    if (TakeOne(failWrites_)) return writeError_.load();
    return PosixFileLayer::WriteAt(fd, buffer, length, offset);
}

int FaultyFiles::SyncTarget(int fd) {
    if (TakeOne(failSyncs_)) return syncError_.load();
    const int err = PosixFileLayer::SyncTarget(fd);
    // Runs on the thread that synced and with no lock of this class held, so the hook may call
    // back into these methods.
    if (err == 0 && OnTargetSynced) OnTargetSynced();
    return err;
}

int FaultyFiles::CutTo(const std::string& path, int64_t size, int64_t& found) {
    // Unlike the counted write and sync faults, this one lasts until the test sets it back to 0;
    // RenameError works the same way.
    if (const int err = CutError.load(); err != 0) return err;
    return PosixFileLayer::CutTo(path, size, found);
}

int FaultyFiles::RenameNoReplace(const std::string& from, const std::string& to) {
    if (const int err = RenameError.load(); err != 0) return err;
    return PosixFileLayer::RenameNoReplace(from, to);
}

int FaultyFiles::RenameWithoutReplace(const std::string& from, const std::string& to) {
    // EINVAL is what renameat2 returns when the file system does not support the flag.
    if (NoRenameFlag.load()) return EINVAL;
    return PosixFileLayer::RenameWithoutReplace(from, to);
}

// done runs with WakeLock held and is checked before the deadline. The 5 ms limit on each wait
// catches changes that come without a notify.
bool WaitUntil(RunState& run, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock wakeLock(run.WakeLock);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        run.WakeUp.wait_for(wakeLock, std::chrono::milliseconds(5));
    }
    return true;
}

bool WaitWorkersEnded(RunState& run) {
    return WaitUntil(run, [&run] { return run.ActiveWorkers.load() == 0; });
}

// Members are built in declaration order, so the data folder exists before the job file is placed
// in it. files is declared before run and so outlives the pointer given here.
EngineTest::EngineTest() : jobs(std::make_unique<JobFile>(data / "tavrel.ini")) {
    run.Files = &files;
}

EngineTest::~EngineTest() {
    // Never leave workers running past the test, whatever failed.
    if (run.Paused) ResumeRun(run);
    // Both gates must open before the wait below: a worker stuck in a blocked read or open could
    // not finish.
    files.ReleaseReads();
    files.ReleaseOpens();
    if (run.ActiveWorkers.load() != 0) StopRunForClose(run, std::chrono::seconds(60));
    // A target path still set means EndRun has not been called for this run, as after a failed
    // ASSERT.
    if (run.TargetPath) EndRun(run);
}

std::string EngineTest::Source(const std::string& name, const std::string& bytes) {
    std::string path = dir / name;
    // The name may contain folders, such as "sub/data.bin".
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
    return path;
}

StartResult EngineTest::Start(const std::vector<std::string>& paths, int32_t blockKb,
                              int32_t pauseMs, const std::string& section,
                              const std::function<void(StartInput&)>& adjust) {
    // Destroys the logs of an earlier run, so that run must have ended, and its reports must be
    // read before the next Start.
    logs.clear();
    StartInput input;
    for (const auto& path : paths) {
        logs.push_back(std::make_unique<RowLog>());
        input.Rows.push_back(logs.back()->Row(path));
    }
    input.PauseSetting = pauseMs;
    input.BlockSizeSetting = blockKb;
    input.Jobs = jobs.get();
    input.JobSection = section;
    input.DataDir = data.Path();
    // Comes last so that the test can override any of the values set above.
    if (adjust) adjust(input);
    return StartRun(run, std::move(input), observer);
}

EndResult EngineTest::Finish() {
    // EXPECT is used because ASSERT needs a function returning void; after a failure the run is
    // still ticked and ended.
    EXPECT_TRUE(WaitWorkersEnded(run)) << "workers did not end";
    // A finished file's checksum catches up with its tail first.
    EXPECT_TRUE(WaitUntil(run, [this] { return RunCanEnd(run); })) << "the hash did not end";
    RunTickResult tick = RunTick(run);
    EXPECT_TRUE(tick.Ended);
    return EndRun(run);
}

std::map<int64_t, int32_t> EngineTest::Records(int64_t size, uint32_t blockBytes,
                                               const std::string& section) {
    std::map<int64_t, int32_t> records;
    for (int64_t offset = 0; offset < size; offset += blockBytes) {
        // A missing record and a stored 0 look the same and are left out. A size of 5000 with
        // blocks of 4096 looks up Ofs_0 and Ofs_4096.
        int32_t value = jobs->ReadInteger(section, "Ofs_" + std::to_string(offset), 0);
        if (value != 0) records[offset] = value;
    }
    return records;
}

}  // namespace tavrel::test
