// tavrel-copy --compare and --recheck, as a person or a script meets them.
#include "CliFixture.h"
#include "JobFile.h"

namespace tavrel::test {
namespace {

constexpr uint32_t kBlock = 64 * 1024;

using CompareCommandTest = CliTest;

// Two copies that differ in one block: no record of it, exit 1, and the
// last line says where and which; --resume keeps comparing, so the block is
// never taken from one copy alone.
TEST_F(CompareCommandTest, SourcesThatDisagreeAreNamedAndTheBlockStaysOut) {
    const std::string good = PatternBytes(4 * kBlock + 10, 61);
    std::string other = good;
    other[2 * kBlock + 3] ^= 0x10;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    WriteFile(dir / "a/data.bin", good);
    WriteFile(dir / "b/data.bin", other);
    const std::vector<std::string> sources{dir / "a/data.bin", dir / "b/data.bin"};

    for (const auto& args : {std::vector<std::string>{"--compare", "-b", "64", "-p", "0"},
                             std::vector<std::string>{"--resume", "data.bin", "-p", "0"}}) {
        std::vector<std::string> all = args;
        if (args.front() == "--compare") all.insert(all.end(), sources.begin(), sources.end());
        EXPECT_EQ(Run(InData(all)), 1) << Err();
        EXPECT_NE(Err().find("Sources disagree at offset " + std::to_string(2 * kBlock) +
                             ": source 1 \"" + sources[0] + "\" and source 2 \"" + sources[1] +
                             "\" hold different bytes"),
                  std::string::npos)
            << Err();
        JobFile jobs(data / "tavrel.ini");
        EXPECT_EQ(jobs.ReadInteger("Job_1", "Ofs_" + std::to_string(2 * kBlock), 0), 0);
        EXPECT_EQ(jobs.ReadString("Job_1", "compare", ""), "1");
        ExpectRecordsBacked(good, kBlock);
        EXPECT_FALSE(fs::exists(data / "data.bin"));
    }
    // A third copy decides: the file is right.
    fs::create_directories(dir / "c");
    WriteFile(dir / "c/data.bin", good);
    EXPECT_EQ(Run(InData({"-p", "0", sources[0], sources[1], dir / "c/data.bin"})), 0) << Err();
    EXPECT_TRUE(ReadFile(data / "data.bin") == good);
}

// A planted block in a saved job's .tmp: --recheck drops its record, and
// the next run copies it again.
TEST_F(CompareCommandTest, RecheckDropsAPlantedBlock) {
    const std::string good = PatternBytes(4 * kBlock, 62);
    WriteFile(dir / "data.bin", good);
    std::string tmp = good;
    tmp[kBlock + 9] ^= 0x01;
    WriteFile(data / "data.bin.tmp", tmp);
    std::string ini = "[Job_3]\nzl=" + std::to_string(good.size()) +
                      "\nzh=0\nsrcn=1\ncs1=0\ncs2=64\nfname=data.bin\nsrc_0=" + dir / "data.bin\n";
    for (uint32_t offset = 0; offset < good.size(); offset += kBlock)
        ini += "Ofs_" + std::to_string(offset) + "=" + std::to_string(kBlock) + "\n";
    WriteFile(data / "tavrel.ini", ini);

    EXPECT_EQ(Run(InData({"--events", "--recheck", "data.bin"})), 0) << Err();
    EXPECT_TRUE(OutHas("recheck checked=4 dropped=1 unread=0")) << Out();
    EXPECT_NE(Out().find("At offset " + std::to_string(kBlock) +
                         ", source 1 holds other bytes than the .tmp; its record is dropped."),
              std::string::npos)
        << Out();
    // The record is gone from the job file, not merely zeroed.
    EXPECT_EQ(ReadFile(data / "tavrel.ini").find("Ofs_" + std::to_string(kBlock) + "="),
              std::string::npos);
    EXPECT_NE(ReadFile(data / "tavrel.ini").find("Ofs_0="), std::string::npos);
    EXPECT_EQ(Run(InData({"--recheck", "Job_9"})), 2);
    EXPECT_EQ(Run(InData({"--resume", "Job_3"})), 0) << Err();
    EXPECT_TRUE(ReadFile(data / "data.bin") == good);
}

}  // namespace
}  // namespace tavrel::test
