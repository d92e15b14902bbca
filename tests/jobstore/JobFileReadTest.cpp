/*
 * Pins down how a job file's text is read: section and key matching, integer parsing, duplicate
 * sections, and the choice of the current job. Most tests write exact bytes with WriteBytes, open
 * a JobFile on them and compare its answers with a table. Where a write follows, the raw bytes are
 * compared as well, so that a change to anything but the intended value shows up.
 */
#include <climits>
#include <string>

#include "CurrentJob.h"
#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using JobFileRead = StoreTest;

TEST_F(JobFileRead, MissingFileGivesDefaultsAndTheFirstWriteCreatesIt) {
    JobFile jobFile(path_);
    EXPECT_EQ(jobFile.ReadString("Job_1", "fname", "none"), "none");
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", -7), -7);
    EXPECT_FALSE(jobFile.SectionExists("Job_1"));
    EXPECT_EQ(ChooseCurrentJob(jobFile), "Job_1");
    // None of the reads above, nor choosing a job, may create the file; only the write below does.
    EXPECT_TRUE(Entries().empty());

    jobFile.WriteInteger("Job_1", "zl", 2500000);
    EXPECT_EQ(ReadBytes(path_), "[Job_1]\nzl=2500000\n");
}

// What a file written by the Windows profile functions (or by hand) reads as.
TEST_F(JobFileRead, ReadsFilesFromOtherWriters) {
    // Each line stands for one reading rule: a byte order mark at the start, a key before any
    // section, blanks inside and around the brackets, text after the closing bracket, blanks
    // around names and values, CRLF line ends, and a last line with no line end.
    const std::string original =
        "\xEF\xBB\xBF"
        "orphan=before any section\r\n"
        "; a comment=not a key\r\n"
        "  [ Job_1 ]  trailing text\r\n"
        "  fname  =  data.bin  \r\n"
        "no equals sign here\r\n"
        "src_0=\\\\server\\pub\\data.bin\r\n"
        "eq=a=b=c\r\n"
        "quoted=\"x y\"\r\n"
        "empty=\r\n"
        "fname=second copy of the key\r\n"
        "\r\n"
        "[job_1]\r\n"
        "late=in a second copy of the section\r\n"
        "[Job_2]\r\n"
        "last=no final newline";
    WriteBytes(path_, original);
    JobFile jobFile(path_);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    };
    // Names match in any case, the first copy of a key or section wins, and a value starts after
    // the first equals sign, so eq reads as a=b=c. Quotes are kept as part of the value. An empty
    // value is returned as empty, not as the default, which is why the default here is a text that
    // no line contains.
    const Case cases[] = {
        {"Job_1", "fname", "data.bin"},
        {"JOB_1", "FNAME", "data.bin"},
        {"Job_1", "src_0", "\\\\server\\pub\\data.bin"},
        {"Job_1", "eq", "a=b=c"},
        {"Job_1", "quoted", "\"x y\""},
        {"Job_1", "empty", ""},
        {"Job_1", "late", "<default>"},
        {"Job_1", "; a comment", "<default>"},
        {"Job_1", "no equals sign here", "<default>"},
        {"Job_1", "orphan", "<default>"},
        {"Job_2", "last", "no final newline"},
        {"Job_3", "last", "<default>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jobFile.ReadString(c.section, c.key, "<default>"), c.expected)
            << c.section << " / " << c.key;
    }

    // A rewrite changes the one value and keeps every other byte.
    jobFile.WriteString("job_1", "FNAME", "new.bin");
    std::string expected = original;
    // The search text takes in the two trailing blanks, but only the 8 characters of data.bin are
    // replaced, so those blanks and the CRLF have to survive the rewrite.
    expected.replace(expected.find("data.bin  \r\n"), 8, "new.bin");
    EXPECT_EQ(ReadBytes(path_), expected);
    EXPECT_EQ(jobFile.ReadString("Job_1", "fname", ""), "new.bin");
}

// The cut happens on reading only: all 3000 characters go into the file, and ReadString hands back
// the first 2047.
TEST_F(JobFileRead, LongValuesAreCutTo2047Characters) {
    const std::string value(3000, 'v');
    JobFile jobFile(path_);
    jobFile.WriteString("Job_1", "src_0", value);
    EXPECT_EQ(jobFile.ReadString("Job_1", "src_0", ""), value.substr(0, 2047));
    EXPECT_EQ(ReadBytes(path_), "[Job_1]\nsrc_0=" + value + "\n");
}

TEST_F(JobFileRead, ReadIntegerParsesOnlyWholeNumbers) {
    constexpr int32_t kDefault = 4242;
    struct Case {
        const char* text;
        int32_t expected;
    };
    // Decimal text must fit int32_t, so 2147483648 gives the default. Hex text, after 0x or $, may
    // use all 32 bits and is taken as a bit pattern: 0xFFFFFFFF reads as -1, while 0x100000000
    // needs a 33rd bit and gives the default. A sign may stand before $ but not after 0x, and any
    // leftover character, as in 12abc, rejects the whole value.
    const Case cases[] = {
        {"-1294967296", -1294967296},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", kDefault},
        {"-2147483649", kDefault},
        {"99999999999999999999", kDefault},
        {"12abc", kDefault},
        {"1.5", kDefault},
        {"", kDefault},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"+", kDefault},
        {"--5", kDefault},
        {"- 5", kDefault},
        {"1 2", kDefault},
        {"0x10", 16},
        {"0X1a", 26},
        {"0xFFFFFFFF", -1},
        {"0x80000000", INT32_MIN},
        {"0x100000000", kDefault},
        {"0x", kDefault},
        {"0x-1", kDefault},
        {"0xg", kDefault},
        {"$1F", 31},
        {"-$10", -16},
        {"$FFFFFFFF", -1},
        {"$", kDefault},
        {"x10", kDefault},
    };
    std::string text = "[Job_1]\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Every case gets its own key, k0, k1 and so on, so that one file and one store serve the
        // whole table.
        text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
    }
    WriteBytes(path_, text);
    JobFile jobFile(path_);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(jobFile.ReadInteger("Job_1", "k" + std::to_string(i), kDefault),
                  cases[i].expected)
            << "text \"" << cases[i].text << "\"";
    }
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "missing", kDefault), kDefault);
}

TEST_F(JobFileRead, WrittenIntegersReadBackUnderAnyCase) {
    JobFile jobFile(path_);
    for (const int32_t value : {0, 1, -1, INT32_MIN, INT32_MAX, -1294967296}) {
        jobFile.WriteInteger("Job_3", "Ofs_1048576", value);
        // The default of 5 is not among the written values, so a key that was not found cannot
        // pass as a match.
        EXPECT_EQ(jobFile.ReadInteger("job_3", "ofs_1048576", 5), value);
    }
}

// Which job a program start picks, for the job file it finds.
TEST_F(JobFileRead, CurrentJobIsTheFirstFreeNumberFromOne) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Counting starts at 1, so Job_0 is ignored, and the first gap is taken even when higher
    // numbers are in use: with 1, 2 and 4 present the answer is Job_3. A section without keys
    // counts as free, and Job_01 is a different name from Job_1.
    const Case cases[] = {
        {"", "Job_1"},
        {"[Job_1]\na=1\n[Job_2]\na=1\n[Job_4]\na=1\n", "Job_3"},
        {"[Job_0]\na=1\n", "Job_1"},
        {"[Job_0]\na=1\n[Job_1]\na=1\n", "Job_2"},
        {"[Job_1]\n[Job_2]\na=1\n", "Job_1"},
        {"[Job_1]\n; only a comment\nno key here\n\n[Job_2]\na=1\n", "Job_1"},
        {"[job_1]\na=1\n[JOB_2]\na=1\n", "Job_3"},
        {"[Job_01]\na=1\n", "Job_1"},
        // A later copy with keys is a job that a new one would drop.
        {"[Job_1]\n[Job_1]\na=1\n", "Job_2"},
        {"[Job_1]\n[Job_1]\n; only a comment\n", "Job_1"},
    };
    for (const Case& c : cases) {
        WriteBytes(path_, c.text);
        JobFile jobFile(path_);
        EXPECT_EQ(ChooseCurrentJob(jobFile), c.expected) << c.text;
        EXPECT_EQ(ReadBytes(path_), c.text) << "choosing must write nothing";
    }
}

TEST_F(JobFileRead, CurrentJobGoesPast127) {
    std::string text;
    for (int n = 1; n <= 127; ++n) text += "[Job_" + std::to_string(n) + "]\nzl=1\n";
    WriteBytes(path_, text);
    JobFile jobFile(path_);
    EXPECT_EQ(ChooseCurrentJob(jobFile), "Job_128");
}

// A comment, a line without an equals sign and a line with an empty name are not keys, so Job_4,
// Job_5 and Job_6 do not exist. A key with an empty value is enough, as Job_7 shows.
TEST_F(JobFileRead, SectionExistsOnlyWithAKey) {
    WriteBytes(path_,
               "[Job_1]\nzl=1\n"
               "[Job_4]\n"
               "[Job_5]\n; comment\n\nnot a key\n"
               "[Job_6]\n=no name\n"
               "[Job_7]\nempty=\n");
    JobFile jobFile(path_);
    EXPECT_TRUE(jobFile.SectionExists("Job_1"));
    EXPECT_TRUE(jobFile.SectionExists("JOB_1"));
    EXPECT_FALSE(jobFile.SectionExists("Job_4"));
    EXPECT_FALSE(jobFile.SectionExists("Job_5"));
    EXPECT_FALSE(jobFile.SectionExists("Job_6"));
    EXPECT_TRUE(jobFile.SectionExists("Job_7"));
    EXPECT_FALSE(jobFile.SectionExists("Job_8"));
}

TEST_F(JobFileRead, ReadSectionListsFoldedKeyNames) {
    WriteBytes(path_, "[Job_1]\r\nzl=1\r\nOfs_0=5\r\n[job_2]\nx=1\n[JOB_1]\nOfs_9=5\n");
    JobFile jobFile(path_);
    // Duplicate sections: the first one wins.
    EXPECT_EQ(jobFile.ReadSection("job_1"), (std::vector<std::string>{"ofs_0", "zl"}));
    EXPECT_TRUE(jobFile.ReadSection("Job_3").empty());
}

// Keys under later copies of a section are counted, so that the front ends
// can say so before a write drops them.
TEST_F(JobFileRead, KeysUnderLaterCopiesOfASectionAreCounted) {
    WriteBytes(path_,
               "[Job_1]\nzl=1\n[Job_2]\nx=1\n[JOB_1]\nOfs_0=5\nOfs_5=5\n; comment\n"
               "[FolderFile_1]\nzl=1\n[job_1]\nfcur=a\n[Job_3]\n[Job_3]\n");
    JobFile jobFile(path_);
    const struct {
        const char* section;
        size_t shadowed;
    } cases[] = {{"Job_1", 3}, {"job_1", 3}, {"Job_2", 0}, {"FolderFile_1", 0}, {"Job_3", 0},
                 {"Job_9", 0}};
    // Job_1 has 3 shadowed keys: Ofs_0 and Ofs_5 in the second copy and fcur in the third. The
    // comment line is not counted, and the repeated Job_3 gives 0 because neither copy has a key.
    for (const auto& c : cases) EXPECT_EQ(jobFile.ShadowedKeys(c.section), c.shadowed) << c.section;
    // A write that moves the section drops them, as the count warned.
    jobFile.WriteString("Job_1", "fname", "a.bin");
    EXPECT_EQ(jobFile.ShadowedKeys("Job_1"), 0u);
    // Keys of the first copy must outlive the move; only those of the later copies go.
    EXPECT_EQ(jobFile.ReadString("Job_1", "zl", ""), "1");
}

}  // namespace
}  // namespace tavrel::testing
