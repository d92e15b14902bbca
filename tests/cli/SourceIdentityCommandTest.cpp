// tavrel-copy and the sources that are not what they seem: one copy listed
// twice, another data folder's partial .tmp, and a job's .tmp that its
// sources agree against.
#include "CliFixture.h"

namespace tavrel::test {
namespace {

constexpr uint32_t kBlock = 64 * 1024;

using SourceIdentityCommandTest = CliTest;

// The other copy under a second spelling of its path would outvote the good
// one; as one voter it cannot, and the block stays out.
TEST_F(SourceIdentityCommandTest, OneCopyListedTwiceIsOneVoter) {
    const std::string good = PatternBytes(4 * kBlock + 10, 71);
    std::string other = good;
    other[kBlock + 5] ^= 0x40;
    fs::create_directories(dir / "c1");
    fs::create_directories(dir / "c2");
    WriteFile(dir / "c1/data.bin", good);
    WriteFile(dir / "c2/data.bin", other);
    EXPECT_EQ(Run(InData({"--compare", "-b", "64", "-p", "0", dir / "c1/data.bin",
                          dir / "c2/data.bin", dir / "c2//data.bin"})),
              1)
        << Err();
    EXPECT_FALSE(fs::exists(data / "data.bin"));
    ExpectRecordsBacked(good, kBlock);
}

TEST_F(SourceIdentityCommandTest, AnotherDataFoldersTmpIsRefused) {
    const std::string good = PatternBytes(4 * kBlock, 72);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "window");
    WriteFile(dir / "a/data.bin", good);
    std::string partial = good;
    std::fill_n(partial.begin() + kBlock, kBlock, '\0');
    WriteFile(dir / "window/data.bin.tmp", partial);
    const std::string ini = "[Job_2]\nzl=" + std::to_string(good.size()) +
                            "\nzh=0\ncs2=64\nfname=data.bin\nOfs_0=65536\n";
    WriteFile(dir / "window/tavrel.ini", ini);
    EXPECT_EQ(Run(InData({"--events", "-b", "64", dir / "a/data.bin",
                          dir / "window/data.bin.tmp"})),
              2);
    EXPECT_NE(Out().find("refused Source 2 \"" + (dir / "window/data.bin.tmp") +
                         "\" is the temporary file"),
              std::string::npos)
        << Out();
    EXPECT_EQ(ReadFile(dir / "window/tavrel.ini"), ini);
    EXPECT_FALSE(fs::exists(data / "data.bin.tmp"));
}

// Two sources agree against the block the resume check samples: the .tmp is
// named with the way out, and following it gives the right file.
TEST_F(SourceIdentityCommandTest, AStaleTmpIsNamedWithTheRecheck) {
    const std::string good = PatternBytes(4 * kBlock, 73);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    WriteFile(dir / "a/data.bin", good);
    WriteFile(dir / "b/data.bin", good);
    std::string tmp = good;
    tmp[3 * kBlock + 11] ^= 0x02;  // in the last block, which the check samples
    WriteFile(data / "data.bin.tmp", tmp);
    std::string ini = "[Job_1]\nzl=" + std::to_string(good.size()) +
                      "\nzh=0\nsrcn=2\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + dir / "a/data.bin" +
                      "\nsrc_1=" + dir / "b/data.bin\n";
    for (uint32_t offset = kBlock; offset < good.size(); offset += kBlock)
        ini += "Ofs_" + std::to_string(offset) + "=" + std::to_string(kBlock) + "\n";
    WriteFile(data / "tavrel.ini", ini);

    EXPECT_EQ(Run(InData({"--events", "-p", "0", dir / "a/data.bin", dir / "b/data.bin"})), 2);
    EXPECT_NE(Out().find("refused The job's temporary file \"" + (data / "data.bin.tmp") +
                         "\" holds other bytes"),
              std::string::npos)
        << Out();
    EXPECT_NE(Out().find("tavrel-copy --recheck Job_1"), std::string::npos) << Out();
    EXPECT_EQ(ReadFile(data / "tavrel.ini"), ini);

    EXPECT_EQ(Run(InData({"--recheck", "Job_1"})), 0) << Err();
    EXPECT_EQ(Run(InData({"-p", "0", dir / "a/data.bin", dir / "b/data.bin"})), 0) << Err();
    EXPECT_TRUE(ReadFile(data / "data.bin") == good);
}

}  // namespace
}  // namespace tavrel::test
