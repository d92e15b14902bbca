// Runs that check a checksum: hashed as the file is built (from several
// threads, out of order), found in sum files beside the sources at Go or
// when a share comes back, kept by the job across a cancel; and a resumed
// job that refuses a source holding other bytes.
#include <algorithm>
#include <random>
#include <thread>

#include "Digest.h"
#include "EngineFixture.h"
#include "PrefixHasher.h"
#include "RunChecks.h"

namespace tavrel::test {
namespace {

constexpr uint32_t kBlock = 64 * 1024;

JobDigest Given(const std::string& bytes) {
    return {DigestKind::Sha256, Sha256Hex(bytes), kDigestGiven};
}

TEST(PrefixHasherTest, BlocksRecordedOutOfOrderFromSeveralThreads) {
    TempDir dir;
    const std::string bytes = PatternBytes(40 * kBlock + 777, 81);
    WriteFile(dir / "f.tmp", bytes + "stale bytes past the end");
    std::vector<int64_t> offsets;
    for (int64_t at = 0; at < static_cast<int64_t>(bytes.size()); at += kBlock)
        offsets.push_back(at);
    std::shuffle(offsets.begin(), offsets.end(), std::mt19937(7));
    for (int round = 0; round < 3; ++round) {
        PrefixHasher hasher(dir / "f.tmp", static_cast<int64_t>(bytes.size()), nullptr);
        // Blocks found done at Go come before the thread starts, the rest while it runs.
        hasher.Recorded(offsets[0], static_cast<uint32_t>(std::min<int64_t>(
                                        kBlock, static_cast<int64_t>(bytes.size()) - offsets[0])));
        hasher.Begin(DigestKind::Sha256);
        std::vector<std::thread> recorders;
        for (size_t t = 0; t < 3; ++t) {
            recorders.emplace_back([&, t] {
                for (size_t i = 1 + t; i < offsets.size(); i += 3) {
                    const int64_t left = static_cast<int64_t>(bytes.size()) - offsets[i];
                    hasher.Recorded(offsets[i],
                                    static_cast<uint32_t>(std::min<int64_t>(kBlock, left)));
                    if (round == 1) std::this_thread::yield();
                }
            });
        }
        for (auto& recorder : recorders) recorder.join();
        const PrefixHasher::Result result = hasher.Finish(true);
        ASSERT_TRUE(result.Hex) << result.Error;
        EXPECT_EQ(*result.Hex, Sha256Hex(bytes));
    }
    // A gap at the start: nothing past it can be hashed, and a stop does not wait.
    PrefixHasher gapped(dir / "f.tmp", static_cast<int64_t>(bytes.size()), nullptr);
    gapped.Begin(DigestKind::Sha256);
    for (size_t i = 1; i < 40; ++i) gapped.Recorded(static_cast<int64_t>(i) * kBlock, kBlock);
    EXPECT_TRUE(gapped.CaughtUp());
    EXPECT_FALSE(gapped.Finish(false).Hex);
}

class ChecksumRunTest : public EngineTest {
protected:
    StartResult StartChecked(const std::vector<std::string>& paths,
                             const std::optional<JobDigest>& digest, int32_t blockKb = 64) {
        return Start(paths, blockKb, 0, "Job_1",
                     [&digest](StartInput& input) { input.Digest = digest; });
    }

    // Starts, waits until `bytes` are recorded, cancels and ends the run.
    void RunPartly(const std::vector<std::string>& paths, const std::optional<JobDigest>& digest,
                   int64_t bytes) {
        ASSERT_EQ(StartChecked(paths, digest).Outcome, StartOutcome::Started);
        ASSERT_TRUE(WaitUntil(run, [&] { return run.DoneBytes.load() >= bytes; }));
        CancelRun(run);
        ASSERT_EQ(Finish().Outcome, EndOutcome::Incomplete);
    }

    std::string Key(const std::string& key) { return jobs->ReadString("Job_1", key, ""); }
};

TEST_F(ChecksumRunTest, SumFileBesideASourceIsCheckedAndKeptInTheJob) {
    const std::string bytes = PatternBytes(20 * kBlock + 3, 82);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    WriteFile(dir / "b/SHA256SUMS",
              Sha256Hex("other") + "  g.bin\r\n" + Sha256Hex(bytes) + " *f.bin\r\n");
    const StartResult start = StartChecked({a, b}, std::nullopt);
    ASSERT_EQ(start.Outcome, StartOutcome::Started);
    ASSERT_TRUE(start.Digest);
    EXPECT_EQ(start.Digest->From, dir / "b/SHA256SUMS");
    EXPECT_EQ(Key("digest"), "sha256:" + Sha256Hex(bytes));
    EXPECT_EQ(Key("digestfrom"), dir / "b/SHA256SUMS");
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
    ASSERT_TRUE(end.Verified);
    EXPECT_EQ(end.Verified->From, dir / "b/SHA256SUMS");
    EXPECT_TRUE(ReadFile(DataPath("f.bin")) == bytes);
}

TEST_F(ChecksumRunTest, SumFilesThatDisagreeAreRefusedAtGoWritingNothing) {
    const std::string bytes = PatternBytes(3 * kBlock, 83);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    WriteFile(dir / "a/f.bin.sha256", Sha256Hex(bytes) + "  f.bin\n");
    WriteFile(dir / "b/SHA256SUMS", Sha256Hex("older build") + "  f.bin\n");
    const StartResult start = StartChecked({a, b}, std::nullopt);
    ASSERT_EQ(start.Outcome, StartOutcome::Refused);
    EXPECT_NE(start.Reason.find(dir / "a/f.bin.sha256"), std::string::npos) << start.Reason;
    EXPECT_NE(start.Reason.find(dir / "b/SHA256SUMS"), std::string::npos) << start.Reason;
    EXPECT_FALSE(fs::exists(IniPath()));
    EXPECT_EQ(run.ActiveWorkers.load(), 0);
}

// One source holds other bytes in one block. With a checksum the file never
// takes its name with them; without one, the texts are today's.
TEST_F(ChecksumRunTest, ASourceThatDiffersInOneBlock) {
    const std::string good = PatternBytes(24 * kBlock + 100, 84);
    for (int64_t badOffset : {int64_t{0}, int64_t{11} * kBlock + 5, int64_t{24} * kBlock + 99}) {
        for (int slowGoodMs : {0, 3}) {
            SCOPED_TRACE("bad byte at " + std::to_string(badOffset) + ", good source slowed " +
                         std::to_string(slowGoodMs));
            std::string bad = good;
            bad[static_cast<size_t>(badOffset)] ^= 0x5a;
            const std::string g = Source("g/f.bin", good);
            const std::string b = Source("b/f.bin", bad);
            files.SetRule(g, {.SlowReadMs = slowGoodMs});
            fs::remove(DataPath("f.bin"));
            fs::remove(DataPath("f.bin.tmp"));
            fs::remove(IniPath());

            ASSERT_EQ(StartChecked({b, g}, Given(good)).Outcome, StartOutcome::Started);
            const EndResult end = Finish();
            if (end.Outcome == EndOutcome::Complete) {
                EXPECT_TRUE(ReadFile(DataPath("f.bin")) == good);
                EXPECT_TRUE(end.Verified);
            } else {
                ASSERT_EQ(end.Outcome, EndOutcome::ChecksumFailed);
                EXPECT_FALSE(fs::exists(DataPath("f.bin")));
                EXPECT_TRUE(fs::exists(DataPath("f.bin.tmp")));
                EXPECT_EQ(Key("digest"), "sha256:" + Sha256Hex(good));
            }

            // The lying source alone: always refused its name, the job kept.
            fs::remove(DataPath("f.bin"));
            fs::remove(DataPath("f.bin.tmp"));
            fs::remove(IniPath());
            ASSERT_EQ(StartChecked({b}, Given(good)).Outcome, StartOutcome::Started);
            const EndResult alone = Finish();
            ASSERT_EQ(alone.Outcome, EndOutcome::ChecksumFailed);
            EXPECT_NE(alone.Message.find("does not match the given SHA-256 checksum"),
                      std::string::npos)
                << alone.Message;
            EXPECT_NE(alone.Message.find(Sha256Hex(bad)), std::string::npos) << alone.Message;
            EXPECT_FALSE(fs::exists(DataPath("f.bin")));
            EXPECT_TRUE(jobs->SectionExists("Job_1"));
            // A later Go completes nothing either: every block is in, the checksum still differs.
            ASSERT_EQ(StartChecked({b}, std::nullopt).Outcome, StartOutcome::Started);
            EXPECT_EQ(Finish().Outcome, EndOutcome::ChecksumFailed);
            jobs->EraseSection("Job_1");
            fs::remove(DataPath("f.bin.tmp"));
        }
    }
    // No checksum known: the run ends as it always has.
    std::string bad = good;
    bad[5] ^= 1;
    const std::string b = Source("b/f.bin", bad);
    ASSERT_EQ(StartChecked({b}, std::nullopt).Outcome, StartOutcome::Started);
    EXPECT_FALSE(run.Checks);
    const EndResult end = Finish();
    EXPECT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_FALSE(end.Verified);
    EXPECT_EQ(Key("digest"), "");
}

TEST_F(ChecksumRunTest, CancelledJobResumesWithItsChecksum) {
    const std::string bytes = PatternBytes(48 * kBlock + 1, 85);
    const std::string src = Source("f.bin", bytes);
    files.SetRule(src, {.SlowReadMs = 2});
    RunPartly({src}, Given(bytes), 8 * kBlock);
    EXPECT_EQ(Key("digest"), "sha256:" + Sha256Hex(bytes));
    EXPECT_EQ(Key("digestfrom"), "given");

    files.SetRule(src, {});
    const StartResult resumed = StartChecked({src}, std::nullopt);
    ASSERT_EQ(resumed.Outcome, StartOutcome::Started);
    ASSERT_TRUE(resumed.Digest);
    EXPECT_EQ(resumed.Digest->From, kDigestGiven);
    EXPECT_GE(run.ResumedBytes, 8 * kBlock);
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
    EXPECT_TRUE(end.Verified);
    EXPECT_TRUE(ReadFile(DataPath("f.bin")) == bytes);
}

TEST_F(ChecksumRunTest, ResumeRefusesASourceWithOtherBytes) {
    // The first block of both files is alike, as headers often are; the
    // recorded blocks after it are not.
    const std::string bytes = PatternBytes(32 * kBlock, 86);
    std::string other = PatternBytes(32 * kBlock, 87);
    std::copy_n(bytes.begin(), kBlock, other.begin());
    const std::string src = Source("a/f.bin", bytes);
    const std::string impostor = Source("other/f.bin", other);
    files.SetRule(src, {.SlowReadMs = 2});
    RunPartly({src}, std::nullopt, 6 * kBlock);
    files.SetRule(src, {});
    const std::string before = ReadFile(IniPath());

    const StartResult refused = StartChecked({impostor, src}, std::nullopt);
    ASSERT_EQ(refused.Outcome, StartOutcome::Refused);
    EXPECT_EQ(refused.Reason.rfind("Source 1 \"" + impostor + "\" holds other bytes", 0), 0u)
        << refused.Reason;
    EXPECT_EQ(ReadFile(IniPath()), before);
    EXPECT_EQ(run.ActiveWorkers.load(), 0);

    // Down at Go, back during the run: its worker refuses it, the others finish.
    // The refused Go above read it already: only a read of this run counts,
    // and the sound source is slow until then, so that blocks are left for
    // the impostor's worker however late its open comes.
    const int readsAtGo = files.ReadsOf(impostor);
    files.SetRule(src, {.SlowReadMs = 50});
    files.SetRule(impostor, {.FailOpen = true});
    ASSERT_EQ(StartChecked({src, impostor}, std::nullopt).Outcome, StartOutcome::Started);
    files.SetRule(impostor, {});
    ASSERT_TRUE(WaitUntil(run, [&] { return files.ReadsOf(impostor) > readsAtGo; }));
    files.SetRule(src, {});
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete);
    EXPECT_TRUE(ReadFile(DataPath("f.bin")) == bytes);
    ASSERT_EQ(end.Notes.size(), 1u);
    EXPECT_NE(end.Notes[0].find(impostor), std::string::npos) << end.Notes[0];
}

// A sum file on a share that is down at Go is read when its source opens.
TEST_F(ChecksumRunTest, SumFileFoundWhenItsShareComesBack) {
    const std::string bytes = PatternBytes(40 * kBlock, 88);
    for (bool disagrees : {false, true}) {
        SCOPED_TRACE(disagrees ? "late sum file disagrees" : "late sum file agrees");
        const std::string a = Source("a/f.bin", bytes);
        const std::string b = Source("b/f.bin", bytes);
        WriteFile(dir / "b/SHA256SUMS",
                  (disagrees ? Sha256Hex("x") : Sha256Hex(bytes)) + "  f.bin\n");
        fs::remove(IniPath());
        fs::remove(DataPath("f.bin"));
        files.SetRule(a, {.SlowReadMs = 20});
        files.SetRule(b, {.FailOpen = true});
        const std::optional<JobDigest> given =
            disagrees ? std::optional<JobDigest>(Given(bytes)) : std::nullopt;
        const StartResult start = StartChecked({a, b}, given);
        ASSERT_EQ(start.Outcome, StartOutcome::Started);
        EXPECT_EQ(start.Digest.has_value(), disagrees);
        files.SetRule(b, {});
        const EndResult end = Finish();
        if (disagrees) {
            ASSERT_EQ(end.Outcome, EndOutcome::ChecksumFailed);
            EXPECT_NE(end.Message.find("The given checksum and \"" + dir / "b/SHA256SUMS"),
                      std::string::npos)
                << end.Message;
            EXPECT_FALSE(fs::exists(DataPath("f.bin")));
            jobs->EraseSection("Job_1");
            fs::remove(DataPath("f.bin.tmp"));
        } else {
            ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
            ASSERT_TRUE(end.Verified);
            EXPECT_EQ(end.Verified->From, dir / "b/SHA256SUMS");
        }
    }
}

// A saved job whose "digest" is no checksum: Go refuses it, writing nothing,
// rather than finish it unverified; a checksum given again goes on.
TEST_F(ChecksumRunTest, ADamagedChecksumInASavedJobRefusesGo) {
    const std::string bytes = PatternBytes(24 * kBlock, 89);
    const std::string src = Source("f.bin", bytes);
    const std::string good = Sha256Hex(bytes);
    const std::string damaged[] = {"sha256:" + good.substr(1), "md5:" + good.substr(0, 32), "",
                                   "sha512:" + good, "sha256:" + good.substr(0, 63) + "g"};
    for (const std::string& value : damaged) {
        SCOPED_TRACE(value);
        fs::remove(IniPath());
        fs::remove(DataPath("f.bin.tmp"));
        files.SetRule(src, {.SlowReadMs = 2});
        RunPartly({src}, Given(bytes), 4 * kBlock);
        files.SetRule(src, {});
        jobs->WriteString("Job_1", "digest", value);
        const std::string before = ReadFile(IniPath());
        const StartResult refused = StartChecked({src}, std::nullopt);
        ASSERT_EQ(refused.Outcome, StartOutcome::Refused);
        EXPECT_EQ(refused.DigestRefused, DigestTrouble::Damaged);
        EXPECT_EQ(refused.Section, "Job_1");
        EXPECT_NE(refused.Reason.find("keeps a damaged checksum (digest=\"" + value + "\")"),
                  std::string::npos)
            << refused.Reason;
        EXPECT_EQ(ReadFile(IniPath()), before);
        EXPECT_EQ(run.ActiveWorkers.load(), 0);
    }
    // Given again, it replaces the damaged one and the file is verified.
    const StartResult started = StartChecked({src}, Given(bytes));
    ASSERT_EQ(started.Outcome, StartOutcome::Started) << started.Reason;
    EXPECT_EQ(Key("digest"), "sha256:" + good);
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
    EXPECT_TRUE(end.Verified);
}

// The sum file that gave a job its checksum was corrected while the job was
// saved: Go says so (not "two files disagree") and takes the new checksum
// only when asked.
TEST_F(ChecksumRunTest, ACorrectedSumFileIsNamedAndItsNewChecksumTakenWhenAsked) {
    const std::string bytes = PatternBytes(32 * kBlock, 90);
    const std::string src = Source("a/f.bin", bytes);
    WriteFile(dir / "a/SHA256SUMS", Sha256Hex("an older build") + "  f.bin\n");
    files.SetRule(src, {.SlowReadMs = 2});
    RunPartly({src}, std::nullopt, 4 * kBlock);
    files.SetRule(src, {});
    EXPECT_EQ(Key("digest"), "sha256:" + Sha256Hex("an older build"));
    // Saved with a byte-order mark and CRLF, as an editor on Windows does.
    WriteFile(dir / "a/SHA256SUMS", "\xEF\xBB\xBF" + Sha256Hex(bytes) + " *f.bin\r\n");
    const std::string before = ReadFile(IniPath());

    const StartResult refused = StartChecked({src}, std::nullopt);
    ASSERT_EQ(refused.Outcome, StartOutcome::Refused);
    EXPECT_EQ(refused.DigestRefused, DigestTrouble::SumFileChanged);
    EXPECT_EQ(refused.Reason.find(" and \"" + dir / "a/SHA256SUMS"), std::string::npos)
        << refused.Reason;
    EXPECT_NE(refused.Reason.find("took from \"" + dir / "a/SHA256SUMS" + "\""),
              std::string::npos)
        << refused.Reason;
    ASSERT_TRUE(refused.Digest);
    EXPECT_EQ(refused.Digest->Hex, Sha256Hex(bytes));
    EXPECT_EQ(ReadFile(IniPath()), before);

    const StartResult taken = Start({src}, 64, 0, "Job_1", [](StartInput& input) {
        input.TakeChangedSumFile = true;
    });
    ASSERT_EQ(taken.Outcome, StartOutcome::Started) << taken.Reason;
    EXPECT_EQ(Key("digest"), "sha256:" + Sha256Hex(bytes));
    const EndResult end = Finish();
    ASSERT_EQ(end.Outcome, EndOutcome::Complete) << end.Message;
    ASSERT_TRUE(end.Verified);
    EXPECT_EQ(end.Verified->From, dir / "a/SHA256SUMS");
}

// Compare mode read every block the same from two sources: a file that
// misses its checksum is the sources' own, and a recheck is not offered.
TEST_F(ChecksumRunTest, AMismatchThatTheSourcesShareIsNotRecheckable) {
    const std::string bytes = PatternBytes(12 * kBlock + 9, 91);
    const std::string a = Source("a/f.bin", bytes);
    const std::string b = Source("b/f.bin", bytes);
    for (bool compare : {true, false}) {
        SCOPED_TRACE(compare ? "compare" : "plain");
        fs::remove(IniPath());
        fs::remove(DataPath("f.bin.tmp"));
        ASSERT_EQ(Start({a, b}, 64, 0, "Job_1",
                        [compare](StartInput& input) {
                            input.Digest = Given("another version");
                            input.Compare = compare;
                        })
                      .Outcome,
                  StartOutcome::Started);
        const EndResult end = Finish();
        ASSERT_EQ(end.Outcome, EndOutcome::ChecksumFailed);
        EXPECT_EQ(end.Recheckable, !compare);
        EXPECT_EQ(end.Message.find("reading the blocks again cannot help") != std::string::npos,
                  compare)
            << end.Message;
    }
}

}  // namespace
}  // namespace tavrel::test
