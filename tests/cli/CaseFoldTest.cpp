// A data folder that ignores case, as on NTFS and exFAT drives: a real NTFS
// file system mounted with ignore_case. "disk.img" and "DISK.IMG" are one
// file there, so their jobs would share one .tmp.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "CliFixture.h"
#include "FileNameCase.h"

namespace tavrel::test {
namespace {

class CaseFoldTest : public CliTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        if (::access("/usr/sbin/mkntfs", X_OK) != 0 || ::access("/usr/bin/lowntfs-3g", X_OK) != 0)
            GTEST_SKIP() << "ntfs-3g is missing";
        const std::string image = dir / "ntfs.img";
        mount_ = dir / "mnt";
        fs::create_directory(mount_);
        const std::string make = "truncate -s 16M '" + image + "' && mkntfs -F -f -q '" + image +
                                 "' >/dev/null 2>&1 && lowntfs-3g -o ignore_case '" + image +
                                 "' '" + mount_ + "'";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount an NTFS image";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    }

    std::vector<std::string> InNtfs(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--data", mount_});
        return args;
    }
    std::string OnNtfs(const std::string& name) const { return mount_ + "/" + name; }

    // A job section for `name`, recording its first block of 4 KBytes.
    static std::string Job(const std::string& section, const std::string& name,
                           const std::string& source, size_t size) {
        return "[" + section + "]\nzl=" + std::to_string(size) +
               "\nzh=0\nsrcn=1\ncs1=0\ncs2=4\nfname=" + name + "\nsrc_0=" + source +
               "\nOfs_0=4096\n";
    }

    std::string mount_;
    bool mounted_ = false;
};

TEST_F(CaseFoldTest, NamesThatDifferInCaseAreOneFile) {
    EXPECT_TRUE(FileNames::In(mount_).IgnoresCase());
    EXPECT_FALSE(FileNames::In(dir.Path()).IgnoresCase());
    // No file was left behind by asking.
    for (const auto& entry : fs::directory_iterator(mount_))
        EXPECT_NE(entry.path().filename().string().rfind(".tavrel-case", 0), 0u) << entry.path();

    const std::string lower = PatternBytes(3 * 4096, 61);
    const std::string upper = PatternBytes(3 * 4096, 62);
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    WriteFile(dir / "a/disk.img", lower);
    WriteFile(dir / "b/DISK.IMG", upper);
    // Two saved jobs, one .tmp: it holds the first block of disk.img.
    const std::string jobs = Job("Job_1", "disk.img", dir / "a/disk.img", lower.size()) +
                             Job("Job_2", "DISK.IMG", dir / "b/DISK.IMG", upper.size());
    WriteFile(OnNtfs("tavrel.ini"), jobs);
    WriteFile(OnNtfs("disk.img.tmp"), lower.substr(0, 4096));

    // Resuming DISK.IMG would finish it with the first block of disk.img.
    EXPECT_EQ(Run(InNtfs({"--resume", "Job_2"})), 2);
    EXPECT_NE(Err().find("The saved job Job_1 is for the same file \"DISK.IMG\""),
              std::string::npos)
        << Err();
    EXPECT_FALSE(fs::exists(OnNtfs("DISK.IMG")));
    // Deleting one of them leaves the .tmp that the other one records.
    EXPECT_EQ(Run(InNtfs({"--delete", "Job_1"})), 0) << Err();
    EXPECT_EQ(Out(), "Deleted saved job Job_1 (disk.img)\n");
    EXPECT_EQ(ReadFile(OnNtfs("DISK.IMG.tmp")), lower.substr(0, 4096));

    // A run for disk.img is the saved job of DISK.IMG: the .tmp holds the
    // wrong first block, so that job's record is dropped by hand first.
    WriteFile(OnNtfs("tavrel.ini"), Job("Job_2", "DISK.IMG", dir / "b/DISK.IMG", upper.size()));
    WriteFile(OnNtfs("disk.img.tmp"), upper.substr(0, 4096));
    WriteFile(dir / "a/disk.img", upper);
    EXPECT_EQ(Run(InNtfs({dir / "a/disk.img"})), 0) << Err();
    EXPECT_NE(Err().find("resuming saved job Job_2 (DISK.IMG)"), std::string::npos) << Err();
    EXPECT_TRUE(ReadFile(OnNtfs("disk.img")) == upper);
}

TEST(FileNameFolding, SimpleCaseFoldingOfUtf8Names) {
    struct Case {
        std::string A;
        std::string B;
        bool Same;
    };
    const Case cases[] = {
        {"disk.img", "DISK.IMG", true},
        {"\xC3\x9C"
         "ber.img",
         "\xC3\xBC"
         "BER.IMG",
         true},                                  // Ü and ü
        {"\xCE\xA3.bin", "\xCF\x83.bin", true},  // Σ and σ
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},  // ß is one letter, not "ss"
        {"\xFF"
         "A.bin",
         "\xFF"
         "a.bin",
         true},  // a stray byte stays as it is
        {"\xFF.bin", "\xFE.bin", false},
        {"disk.img", "disk.img ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.A + " / " + c.B);
        EXPECT_EQ(FoldFileName(c.A) == FoldFileName(c.B), c.Same);
        // A folder that tells case apart compares bytes.
        EXPECT_EQ(FileNames().Same(c.A, c.B), c.A == c.B);
    }
}

}  // namespace
}  // namespace tavrel::test
