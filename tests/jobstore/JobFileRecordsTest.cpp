// Block records ("ofs_<offset>=<length>") are held by the store in a compact
// form; these cases check that every record, fitting that form or not, reads
// exactly as the line that wrote it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using JobFileRecords = StoreTest;

std::map<std::string, std::string> VisitAll(JobFile& jobFile, const std::string& section) {
    std::map<std::string, std::string> keys;
    jobFile.VisitSection(section, [&](std::string_view key, std::string_view value) {
        EXPECT_TRUE(keys.emplace(std::string(key), std::string(value)).second) << key;
    });
    return keys;
}

TEST_F(JobFileRecords, EveryKeyReadsAsItsFirstLine) {
    WriteBytes(path_,
               "[Job_1]\n"
               "zl=0\n"
               "Ofs_0=65536\n"
               "ofs_65536=65536\n"
               "OFS_131072=65536\n"
               "Ofs_65536=1\n"                          // a duplicate: the first line wins
               "Ofs_196608=100\n"                       // another length
               "Ofs_196608=65536\n"                     // a duplicate of a record kept aside
               "Ofs_100=65536\n"                        // off the grid
               "Ofs_007=65536\n"                        // not Go's spelling: another key
               "Ofs_7=65536\n"                          //
               "Ofs_262144=065536\n"                    // a length not in Go's spelling
               "Ofs_327680 =  65536 \r\n"               // blanks around name and value
               "Ofs_9223372036854775807=1\n"            // the largest offset there is
               "Ofs_9223372036854710272=65536\n"        // on the grid, far beyond the rest
               "Ofs_9223372036854775808=65536\n"        // past any offset: another key
               "Ofs_-65536=65536\n"
               "Ofs_393216=\n"
               "[Job_2]\nOfs_0=4\n"
               "[job_1]\nOfs_458752=65536\n");  // a later copy is shadowed
    const std::map<std::string, std::string> expected = {
        {"zl", "0"},
        {"ofs_0", "65536"},
        {"ofs_65536", "65536"},
        {"ofs_131072", "65536"},
        {"ofs_196608", "100"},
        {"ofs_100", "65536"},
        {"ofs_007", "65536"},
        {"ofs_7", "65536"},
        {"ofs_262144", "065536"},
        {"ofs_327680", "65536"},
        {"ofs_9223372036854775807", "1"},
        {"ofs_9223372036854710272", "65536"},
        {"ofs_9223372036854775808", "65536"},
        {"ofs_-65536", "65536"},
        {"ofs_393216", ""},
    };
    JobFile jobFile(path_);
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ(jobFile.ReadString("JOB_1", key, "missing"), value);
    }
    EXPECT_EQ(jobFile.ReadString("Job_1", "Ofs_458752", "missing"), "missing");
    EXPECT_EQ(jobFile.ReadString("Job_1", "Ofs_524288", "missing"), "missing");
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "OFS_65536", 0), 65536);
    EXPECT_EQ(jobFile.ReadInteger("Job_2", "ofs_0", 0), 4);
    EXPECT_EQ(VisitAll(jobFile, "job_1"), expected);
    std::vector<std::string> names;
    for (const auto& entry : expected) names.push_back(entry.first);
    EXPECT_EQ(jobFile.ReadSection("Job_1"), names);
}

// The last block of a file is shorter and may be recorded first: the grid
// takes the length of the blocks that follow, and every record still reads.
TEST_F(JobFileRecords, AShortRecordFirstDoesNotCostTheRestTheirCompactForm) {
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "Ofs_1310720", 32768);  // a multiple of its own length
    for (int i = 0; i < 20; ++i)
        jobFile.WriteInteger("Job_1", "Ofs_" + std::to_string(i * 65536), 65536);
    // After that many, a record of another length is kept aside.
    jobFile.WriteInteger("Job_1", "Ofs_" + std::to_string(int64_t{1} << 40), 1 << 20);

    JobFile reader(path_);
    for (JobFile* store : {&jobFile, &reader}) {
        int records = 0;
        std::map<std::string, std::string> others;
        store->VisitRecords(
            "job_1",
            [&](int64_t offset, int32_t length) {
                EXPECT_EQ(offset, int64_t{records} * 65536);
                EXPECT_EQ(length, 65536);
                ++records;
            },
            [&](std::string_view key, std::string_view value) {
                others.emplace(std::string(key), std::string(value));
            });
        EXPECT_EQ(records, 20);
        EXPECT_EQ(others, (std::map<std::string, std::string>{{"ofs_1099511627776", "1048576"},
                                                              {"ofs_1310720", "32768"}}));
        EXPECT_EQ(store->ReadInteger("Job_1", "ofs_1310720", 0), 32768);
        EXPECT_EQ(store->ReadInteger("Job_1", "ofs_1245184", 0), 65536);
    }
}

// A record held in compact form is edited like any key: replaced in place,
// not written again when unchanged, dropped by EraseKeys.
TEST_F(JobFileRecords, CompactRecordsAreEditedInPlace) {
    WriteBytes(path_,
               "[Job_1]\r\nOfs_0=65536\r\nOfs_65536=65536\r\n  ofs_131072 = 65536 ; x\r\n"
               "[Job_2]\r\nzl=1\r\n");
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "OFS_0", 65536);
    EXPECT_EQ(ReadBytes(path_),
              "[Job_1]\r\nOfs_0=65536\r\nOfs_65536=65536\r\n  ofs_131072 = 65536 ; x\r\n"
              "[Job_2]\r\nzl=1\r\n");
    jobFile.WriteInteger("Job_1", "Ofs_65536", 4);
    jobFile.EraseKeys("Job_1", [](const std::string& key, std::string_view) {
        return key == "ofs_0";
    });
    EXPECT_EQ(ReadBytes(path_),
              "[Job_1]\r\nOfs_65536=4\r\n  ofs_131072 = 65536 ; x\r\n[Job_2]\r\nzl=1\r\n");
    EXPECT_EQ(jobFile.ReadString("Job_1", "ofs_131072", ""), "65536 ; x");
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "ofs_65536", 0), 4);
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "ofs_0", 0), 0);
}

// A file of several MB is read in pieces: lines that cross a piece's end,
// CRLF and a last line without its line end read as in a small file.
TEST_F(JobFileRecords, ALargeFileReadsInOnePassAsASmallOne) {
    constexpr int kRecords = 200000;
    std::string text = "\xEF\xBB\xBF[Job_1]\r\nfname=big.img\r\n";
    for (int i = 0; i < kRecords; ++i) {
        text.append("Ofs_").append(std::to_string(int64_t{i} * 4096)).append("=4096\r\n");
        if (i % 9999 == 0) text.append("; a comment line of its own\r\n");
    }
    text.append("zh=1");
    WriteBytes(path_, text);
    JobFile jobFile(path_);
    int64_t expectedOffset = 0;
    int records = 0;
    jobFile.VisitRecords(
        "Job_1",
        [&](int64_t offset, int32_t length) {
            EXPECT_EQ(offset, expectedOffset);
            EXPECT_EQ(length, 4096);
            expectedOffset += 4096;
            ++records;
        },
        [](std::string_view, std::string_view) {});
    EXPECT_EQ(records, kRecords);
    EXPECT_EQ(jobFile.ReadString("Job_1", "zh", ""), "1");
    EXPECT_EQ(jobFile.ReadString("Job_1", "fname", ""), "big.img");

    // The next record completes the last line with the file's own line end.
    jobFile.WriteInteger("Job_1", "Ofs_" + std::to_string(int64_t{kRecords} * 4096), 4096);
    EXPECT_EQ(ReadBytes(path_), text + "\r\nOfs_819200000=4096\r\n");
    JobFile reader(path_);
    EXPECT_EQ(reader.ReadSection("Job_1").size(), size_t{kRecords} + 3);
}

}  // namespace
}  // namespace tavrel::testing
