// tavrel-copy with a checksum: given on the command line or found beside a
// source, kept by the job across a cancel, and a saved job that refuses a
// file of the same name and size with other bytes.
#include <signal.h>

#include <algorithm>

#include "CliFixture.h"
#include "Digest.h"

namespace tavrel::test {
namespace {

// The command's last line: the plain progress lines come before it.
std::string LastLine(const std::string& text) {
    const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

class ChecksumCommandTest : public CliTest {
protected:
    void Put(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        WriteFile(path, bytes);
    }
};

TEST_F(ChecksumCommandTest, BadChecksumsAreRefusedWhereTheyAreGiven) {
    const std::string bytes = PatternBytes(70000, 91);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    WriteFile(dir / "binary.sha256", Sha256Hex(bytes) + std::string("  data.bin\n\0", 12));
    WriteFile(dir / "others.sha256", Sha256Hex(bytes) + "  other.bin\n");
    const std::string good = Sha256Hex(bytes);
    const struct {
        std::vector<std::string> args;
        const char* errorPart;
    } cases[] = {
        {{"--sha256", good.substr(2), src},
         "--sha256: A SHA-256 checksum has 64 hex digits; this one has 62"},
        {{"--sha512", good, src}, "--sha512: A SHA-512 checksum has 128 hex digits"},
        {{"--sha256=" + good.substr(1) + "x", src},
         "only the hex digits 0-9 and a-f; this one holds \"x\""},
        {{"--sha256", good, "--sha512", good + good, src}, "excludes"},
        {{"--list", "--sha256", good}, "excludes"},
        {{"--checksum-file", dir / "none.sha256", src}, "does not exist"},
        {{"--checksum-file", dir / "others.sha256", src},
         "lists no SHA-256 or SHA-512 checksum for \"data.bin\""},
        {{"--checksum-file", dir / "binary.sha256", src}, "is not a text file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(Run(InData(c.args)), 2);
        EXPECT_NE(Err().find(c.errorPart), std::string::npos) << Err();
        EXPECT_FALSE(fs::exists(data / "tavrel.ini"));
    }
}

// A source that differs from the good one in one block: with a checksum the
// command never leaves a wrong file under the final name, and never exits 0
// when the bytes are wrong.
TEST_F(ChecksumCommandTest, ASourceThatDiffersInOneBlock) {
    const std::string good = PatternBytes(40 * 4096 + 5, 92);
    std::string bad = good;
    bad[17 * 4096 + 3] ^= 0x20;
    Put(dir / "g/data.bin", good);
    Put(dir / "b/data.bin", bad);
    WriteFile(dir / "g/SHA256SUMS", Sha256Hex(good) + " *data.bin\n");

    // The lying source alone, checked against a given checksum.
    EXPECT_EQ(Run(InData({"--events", "-p", "0", "-b", "4", "--sha256", Sha256Hex(good),
                          dir / "b/data.bin"})),
              4);
    EXPECT_TRUE(OutHas("checksum sha256:" + Sha256Hex(good) + " given")) << Out();
    EXPECT_NE(Out().find("end checksum-failed The assembled file does not match the given "
                         "SHA-256 checksum: its checksum is " +
                         Sha256Hex(bad)),
              std::string::npos)
        << Out();
    // ... and names the way out.
    EXPECT_NE(Out().find("run \"tavrel-copy --recheck data.bin\", then run the command again."),
              std::string::npos)
        << Out();
    EXPECT_FALSE(fs::exists(data / "data.bin"));
    EXPECT_TRUE(ReadFile(data / "data.bin.tmp").substr(0, bad.size()) == bad);
    EXPECT_EQ(JobFile(data / "tavrel.ini").ReadString("Job_1", "digest", ""),
              "sha256:" + Sha256Hex(good));
    // Run again, nothing to copy: still refused.
    EXPECT_EQ(Run(InData({"-p", "0", "--resume", "data.bin"})), 4);
    EXPECT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();

    // Both sources, checked against the sum file beside the good one.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string> sources =
            round % 2 ? std::vector<std::string>{dir / "b/data.bin", dir / "g/data.bin"}
                      : std::vector<std::string>{dir / "g/data.bin", dir / "b/data.bin"};
        std::vector<std::string> args = {"-p", "0", "-b", "4"};
        args.insert(args.end(), sources.begin(), sources.end());
        const int code = Run(InData(args));
        if (code == 0) {
            EXPECT_TRUE(ReadFile(data / "data.bin") == good);
            EXPECT_NE(LastLine(Out()).find(", verified against the SHA-256 checksum in \"" +
                                           (dir / "g/SHA256SUMS") + "\""),
                      std::string::npos)
                << Out();
            fs::remove(data / "data.bin");
        } else {
            EXPECT_EQ(code, 4) << Err();
            EXPECT_FALSE(fs::exists(data / "data.bin"));
            EXPECT_EQ(Run(InData({"--delete", "Job_1"})), 0) << Err();
        }
    }

    // No checksum known: the last line is today's.
    fs::remove(dir / "g/SHA256SUMS");
    EXPECT_EQ(Run(InData({"-p", "0", "-b", "4", dir / "b/data.bin"})), 0) << Err();
    EXPECT_EQ(LastLine(Out()), "Completed: " + (data / "data.bin") + "\n");
}

TEST_F(ChecksumCommandTest, CancelledJobResumesWithItsChecksum) {
    const std::string bytes = PatternBytes(8 << 20, 93);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    WriteFile(dir / "data.sha", Sha256Hex("x") + "  other\n" + Sha256Hex(bytes) + "  data.bin\n");
    const pid_t pid = Spawn(InData(
        {"--events", "--block-size=4", "--pause=0", "--checksum-file", dir / "data.sha", src}));
    ASSERT_TRUE(WaitForOut("row 0 read 1048576\n"));
    ::kill(pid, SIGINT);
    ASSERT_EQ(Wait(pid), 1) << Out();

    EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 0) << Err();
    EXPECT_NE(Err().find("checking the file against the SHA-256 checksum in \"" +
                         (dir / "data.sha") + "\""),
              std::string::npos)
        << Err();
    EXPECT_EQ(LastLine(Out()), "Completed: " + (data / "data.bin") +
                                   ", verified against the SHA-256 checksum in \"" +
                                   (dir / "data.sha") + "\"\n");
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
}

// Another file of the same name and size never resumes the job, and the
// job's stored sources stay as they were.
TEST_F(ChecksumCommandTest, AnotherFileOfTheSameNameAndSizeIsRefused) {
    const std::string bytes = PatternBytes(8 << 20, 94);
    const std::string src = dir / "data.bin";
    WriteFile(src, bytes);
    Put(dir / "other/data.bin", PatternBytes(8 << 20, 95));
    const pid_t pid = Spawn(InData({"--events", "--block-size=4", "--pause=0", src}));
    ASSERT_TRUE(WaitForOut("row 0 read 1048576\n"));
    ::kill(pid, SIGINT);
    ASSERT_EQ(Wait(pid), 1) << Out();
    const std::string before = ReadFile(data / "tavrel.ini");

    EXPECT_EQ(Run(InData({"--events", dir / "other/data.bin"})), 2);
    EXPECT_NE(Out().find("refused Source 1 \"" + (dir / "other/data.bin") +
                         "\" holds other bytes than the blocks this job has already copied"),
              std::string::npos)
        << Out();
    EXPECT_EQ(ReadFile(data / "tavrel.ini"), before);

    EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 0) << Err();
    EXPECT_TRUE(ReadFile(data / "data.bin") == bytes);
}

// A saved job of data.bin (blocks of 4 KBytes) read from `source`, with the
// given extra keys; every block recorded when `whole`.
std::string SavedJob(const std::string& bytes, const std::string& source,
                     const std::string& keys, bool whole = false) {
    std::string text = "[Job_1]\nzl=" + std::to_string(bytes.size()) +
                       "\nzh=0\nsrcn=1\ncs1=0\ncs2=4\nfname=data.bin\nsrc_0=" + source + "\n" +
                       keys;
    for (size_t at = 0; whole && at < bytes.size(); at += 4096)
        text += "Ofs_" + std::to_string(at) + "=" + std::to_string(std::min<size_t>(4096, bytes.size() - at)) + "\n";
    return text;
}

// A job's checksum that cannot be used as it is stops the job with the ways
// on: damaged in the job file, or changed in the sum file it came from.
TEST_F(ChecksumCommandTest, ASavedJobsChecksumThatCannotBeUsedSaysHowToGoOn) {
    const std::string bytes = PatternBytes(10 * 4096 + 7, 93);
    const std::string src = dir / "a/data.bin";
    Put(src, bytes);
    const std::string good = Sha256Hex(bytes);
    for (const std::string& damaged : {"sha256:" + good.substr(1), std::string("md5:0123"),
                                       std::string(), "sha512:" + good}) {
        SCOPED_TRACE(damaged);
        WriteFile(data / "tavrel.ini", SavedJob(bytes, src, "digest=" + damaged + "\n"));
        EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 2);
        EXPECT_NE(Err().find("keeps a damaged checksum"), std::string::npos) << Err();
        EXPECT_NE(Err().find("give the right one with --sha256 HEX (or --sha512 HEX), or delete "
                             "the job (tavrel-copy --delete Job_1)."),
                  std::string::npos)
            << Err();
        EXPECT_FALSE(fs::exists(data / "data.bin.tmp"));
    }
    EXPECT_EQ(Run(InData({"--resume", "data.bin", "--sha256", good})), 0) << Err();
    EXPECT_NE(LastLine(Out()).find(", verified against the given SHA-256 checksum"),
              std::string::npos)
        << Out();

    // The sum file was corrected (and saved by an editor on Windows).
    fs::remove(data / "data.bin");
    WriteFile(dir / "a/SHA256SUMS", "\xEF\xBB\xBF" + good + " *data.bin\r\n");
    WriteFile(data / "tavrel.ini",
              SavedJob(bytes, src,
                       "digest=sha256:" + Sha256Hex("older") + "\ndigestfrom=" +
                           (dir / "a/SHA256SUMS") + "\n"));
    EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 2);
    EXPECT_NE(Err().find("that this job took from \"" + (dir / "a/SHA256SUMS") + "\""),
              std::string::npos)
        << Err();
    EXPECT_NE(Err().find("run the command again with --take-new-checksum; or give the right one "
                         "with --sha256 HEX; or delete the job (tavrel-copy --delete Job_1)."),
              std::string::npos)
        << Err();
    EXPECT_EQ(Err().find("--recheck"), std::string::npos) << Err();
    EXPECT_EQ(Run(InData({"--resume", "data.bin", "--take-new-checksum"})), 0) << Err();
    EXPECT_NE(LastLine(Out()).find(", verified against the SHA-256 checksum in \"" +
                                   (dir / "a/SHA256SUMS") + "\""),
              std::string::npos)
        << Out();
}

// A recheck that finds every block backed says that the mismatch is the
// sources' own; one that can read nothing says so.
TEST_F(ChecksumCommandTest, ARecheckSaysWhatItCouldNotFind) {
    const std::string bytes = PatternBytes(6 * 4096 + 1, 94);
    const std::string src = dir / "a/data.bin";
    Put(src, bytes);
    WriteFile(data / "data.bin.tmp", bytes);
    WriteFile(data / "tavrel.ini",
              SavedJob(bytes, src, "digest=sha256:" + Sha256Hex("another version") + "\n", true));
    EXPECT_EQ(Run(InData({"--resume", "data.bin"})), 4);
    EXPECT_EQ(Run(InData({"--recheck", "data.bin"})), 0) << Err();
    EXPECT_NE(Out().find("another recheck cannot help"), std::string::npos) << Out();

    fs::remove(src);
    EXPECT_EQ(Run(InData({"--recheck", "data.bin"})), 0) << Err();
    EXPECT_NE(Out().find("No block could be read from any source, so nothing was checked"),
              std::string::npos)
        << Out();
    EXPECT_EQ(Out().find("backs every block"), std::string::npos) << Out();
    EXPECT_EQ(Out().find("another recheck"), std::string::npos) << Out();
}

}  // namespace
}  // namespace tavrel::test
