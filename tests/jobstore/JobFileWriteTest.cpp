/*
 * Runs a JobFile against a real file in a temporary folder and compares the bytes that writes,
 * section erases and key drops leave behind. Most tests prepare the file, make calls on one store,
 * then look at the disk directly and at the store through its reads, so the two views check each
 * other. An unchanged inode number serves as proof that a call did not replace the file. Later
 * tests change the file behind an open store, and check that its mode and a symbolic link to it
 * survive a rewrite.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JobFile.h"
#include "StoreFixture.h"

namespace tavrel::testing {
namespace {

using JobFileWrite = StoreTest;

// One call on the store: a null key selects EraseSection, and the value is then not looked at.
struct Op {
    const char* section;
    const char* key;  // nullptr: erase the section
    const char* value;
};

struct LayoutCase {
    const char* name;
    const char* before;  // nullptr: no file
    // Applied in order to the same store, so a later change works on what the earlier ones left.
    std::vector<Op> ops;
    const char* after;
};

// The exact bytes each kind of change leaves in the file.
TEST_F(JobFileWrite, ChangesLeaveTheseBytes) {
    // A new key goes to the end of its section, and a section that is not last is first moved to
    // the end of the file. With [Job_1] before [Job_2], adding Ofs_0 puts [Job_2] first and
    // [Job_1] last; Ofs_65536 then just follows it. Section names match without regard to case,
    // and the first copy wins: [a] x=1 and [A] z=3 become one [a] without z, while the comment of
    // the dropped copy stays.
    const LayoutCase cases[] = {
        {"new file",
         nullptr,
         {{"Job_1", "zl", "5"}, {"Job_1", "zh", "0"}},
         "[Job_1]\nzl=5\nzh=0\n"},
        {"new section at the end",
         "[Job_1]\na=1\n",
         {{"Job_2", "b", "2"}},
         "[Job_1]\na=1\n\n[Job_2]\nb=2\n"},
        {"new section after a blank line",
         "[Job_1]\na=1\n\n",
         {{"Job_2", "b", "2"}},
         "[Job_1]\na=1\n\n[Job_2]\nb=2\n"},
        {"key added to the last section, CRLF kept, final newline added",
         "[Job_1]\r\na=1",
         {{"Job_1", "b", "2"}, {"Job_2", "c", "3"}},
         "[Job_1]\r\na=1\r\nb=2\r\n\r\n[Job_2]\r\nc=3\r\n"},
        {"a last line ended by CR alone makes the file CRLF once it gets a line end",
         "x\r",
         {{"Job_1", "a", "1"}, {"Job_1", "b", "2"}},
         "x\r\n\n[Job_1]\na=1\nb=2\r\n"},
        {"records after a last line without its line end",
         "[Job_1]\r\nOfs_0=65536",
         {{"Job_1", "Ofs_65536", "65536"}, {"Job_1", "Ofs_131072", "65536"}},
         "[Job_1]\r\nOfs_0=65536\r\nOfs_65536=65536\r\nOfs_131072=65536\r\n"},
        {"key added to a bare header", "[Job_1]\n", {{"Job_1", "a", "1"}}, "[Job_1]\na=1\n"},
        {"replace in place keeps the rest of the line",
         "[Job_1]\r\n  ZL = 5  \r\nzh=0\r\n[Job_2]\r\nzl=9\r\n",
         {{"Job_1", "zl", "7"}, {"job_1", "zl", "-1294967296"}},
         "[Job_1]\r\n  ZL = -1294967296  \r\nzh=0\r\n[Job_2]\r\nzl=9\r\n"},
        {"replace changes the first of duplicate keys",
         "[Job_1]\nzl=1\nzl=2\n",
         {{"Job_1", "zl", "3"}},
         "[Job_1]\nzl=3\nzl=2\n"},
        {"a section that is not last moves to the end for a new key",
         "[Job_1]\na=1\n; note\n\n[Job_2]\nb=2\n",
         {{"Job_1", "Ofs_0", "65536"}, {"Job_1", "Ofs_65536", "65536"}},
         "[Job_2]\nb=2\n\n[Job_1]\na=1\n; note\nOfs_0=65536\nOfs_65536=65536\n"},
        {"moving keeps the byte-order mark first",
         "\xEF\xBB\xBF[Job_1]\r\na=1\r\n\r\n[Job_2]\r\nb=2\r\n",
         {{"Job_1", "c", "3"}},
         "\xEF\xBB\xBF[Job_2]\r\nb=2\r\n\r\n[Job_1]\r\na=1\r\nc=3\r\n"},
        {"moving drops the shadowed copies of the section",
         "[a]\nx=1\n[b]\ny=2\n[A]\n; kept\nz=3\n",
         {{"a", "w", "4"}},
         "[b]\ny=2\n; kept\n\n[a]\nx=1\nw=4\n"},
        {"erase keeps comments and other sections",
         "[Job_1]\na=1\n\n[Job_2]\n; note\nb=2\njunk\n\n[Job_3]\nc=3\n",
         {{"Job_2", nullptr, nullptr}},
         "[Job_1]\na=1\n\n; note\njunk\n[Job_3]\nc=3\n"},
        {"erase removes every copy",
         "[a]\nx=1\n[b]\ny=2\n[A]\nz=3\n",
         {{"a", nullptr, nullptr}},
         "[b]\ny=2\n"},
        {"erase of a bare header",
         "[Job_1]\n[Job_2]\nb=2",
         {{"Job_1", nullptr, nullptr}},
         "[Job_2]\nb=2"},
        {"erase of a missing section writes nothing",
         "[Job_1]\na=1",
         {{"Job_2", nullptr, nullptr}},
         "[Job_1]\na=1"},
        {"blanks around names are not written",
         nullptr,
         {{" Job_1 ", " fname ", " spaced value "}},
         "[Job_1]\nfname= spaced value \n"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file, since a case with a null start must find none. The
        // result is ignored because the first case has nothing to remove.
        unlink(path_.c_str());
        if (c.before != nullptr) WriteBytes(path_, c.before);
        JobFile jobFile(path_);
        // Each change picks its line ends from the file as it then is. From "x\r", the first write
        // adds LF line ends, which turns the first line into "x\r\n"; the second write therefore
        // ends its line with CRLF.
        for (const Op& op : c.ops) {
            if (op.key == nullptr) {
                jobFile.EraseSection(op.section);
            } else {
                jobFile.WriteString(op.section, op.key, op.value);
            }
        }
        // The store is still open here, so the bytes must have reached the file when the calls
        // returned, not when the store ends.
        EXPECT_EQ(ReadBytes(path_), c.after);
        // A fresh store reads the same file the same way as the one that wrote it.
        JobFile reader(path_);
        for (const Op& op : c.ops) {
            if (op.key == nullptr) {
                EXPECT_FALSE(reader.SectionExists(op.section));
                EXPECT_FALSE(jobFile.SectionExists(op.section));
            } else {
                // The two defaults differ, so a key that both stores fail to find makes this fail
                // instead of comparing equal.
                EXPECT_EQ(jobFile.ReadString(op.section, op.key, "?"),
                          reader.ReadString(op.section, op.key, "!"));
            }
        }
    }
}

TEST_F(JobFileWrite, ReplacingAValueDoesNotGrowTheSection) {
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "zl", 1);
    jobFile.WriteInteger("Job_1", "zh", 0);
    // The file is now "[Job_1]\nzl=1\nzh=0\n", 18 bytes. The next value also has one digit, so the
    // size holds only if the old line is replaced and none is added.
    const auto size = ReadBytes(path_).size();
    jobFile.WriteInteger("Job_1", "zl", 2);
    EXPECT_EQ(ReadBytes(path_).size(), size);
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", 0), 2);

    // The same value again leaves the file alone: no rewrite, same inode.
    struct stat before {};
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    jobFile.WriteInteger("Job_1", "zl", 2);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(JobFileWrite, EraseLeavesOtherSectionsAlone) {
    JobFile jobFile(path_);
    for (const char* section : {"Job_1", "Job_2", "Job_3"}) {
        jobFile.WriteString(section, "fname", section);
        jobFile.WriteInteger(section, "Ofs_0", 65536);
    }
    // The lower-case name must find the section written as "Job_2", which sits between two others.
    jobFile.EraseSection("job_2");
    EXPECT_FALSE(jobFile.SectionExists("Job_2"));
    EXPECT_EQ(jobFile.ReadString("Job_2", "fname", "gone"), "gone");
    EXPECT_EQ(jobFile.ReadString("Job_1", "fname", ""), "Job_1");
    EXPECT_EQ(jobFile.ReadString("Job_3", "fname", ""), "Job_3");
    // The file keeps nothing of the erased job.
    EXPECT_EQ(ReadBytes(path_),
              "[Job_1]\nfname=Job_1\nOfs_0=65536\n\n[Job_3]\nfname=Job_3\nOfs_0=65536\n");
}

// Dropping keys of one section: every copy of it loses them, every other
// line stays byte for byte, and a drop that matches nothing writes nothing.
TEST_F(JobFileWrite, EraseKeysDropsOnlyTheKeysAsked) {
    const std::string before =
        "\xEF\xBB\xBF; saved jobs\r\n[Job_1]\r\nfname=a.bin\r\n Ofs_0 = 5\r\nOfs_5=5\r\n"
        "\r\n[job_2]\r\nOfs_0=5\r\n\r\n[JOB_1]\r\nofs_5=7\r\nnote\r\n";
    WriteBytes(path_, before);
    JobFile jobFile(path_);
    // The file spells the key "Ofs_5", yet this exact comparison matches: the predicate receives
    // keys in lower case.
    const auto ofs5 = [](const std::string& key, std::string_view) { return key == "ofs_5"; };
    jobFile.EraseKeys("job_1", ofs5);
    EXPECT_EQ(ReadBytes(path_),
              "\xEF\xBB\xBF; saved jobs\r\n[Job_1]\r\nfname=a.bin\r\n Ofs_0 = 5\r\n"
              "\r\n[job_2]\r\nOfs_0=5\r\n\r\n[JOB_1]\r\nnote\r\n");
    struct stat first {};
    ASSERT_EQ(stat(path_.c_str(), &first), 0);
    // Neither call finds anything to drop: the first already removed ofs_5 from both copies of
    // Job_1, and there is no Job_9.
    jobFile.EraseKeys("Job_1", ofs5);
    jobFile.EraseKeys("Job_9", ofs5);
    struct stat second {};
    ASSERT_EQ(stat(path_.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);  // not rewritten
    // Selects by value: " Ofs_0 = 5" matches because the value arrives without its blanks. The
    // equal record in job_2 must survive, as that section was not named.
    jobFile.EraseKeys("Job_1",
                      [](const std::string&, std::string_view value) { return value == "5"; });
    EXPECT_EQ(jobFile.ReadSection("Job_1"), std::vector<std::string>{"fname"});
    EXPECT_EQ(jobFile.ReadInteger("Job_2", "Ofs_0", 0), 5);
}

// Text that would not read back as written is refused, and nothing is written.
TEST_F(JobFileWrite, RefusesNamesAndValuesThatWouldNotReadBack) {
    WriteBytes(path_, "[Job_1]\na=1\n");
    JobFile jobFile(path_);
    // Each entry would change meaning in the file: a line feed splits the line, "k=x" reads back
    // as key k with value "x=1", ";k" becomes a comment, "[k]" looks like a header, and "Job]1"
    // ends the section name early.
    const Op refused[] = {
        {"Job_1", "a", "two\nlines"}, {"Job_1", "a", "cr\r"}, {"Job_1", "k\n", "1"},
        {"Job_1", "k=x", "1"},        {"Job_1", "", "1"},     {"Job_1", ";k", "1"},
        {"Job_1", "[k]", "1"},        {"Job]1", "a", "1"},    {"Job\n1", "a", "1"},
    };
    for (const Op& op : refused) {
        try {
            jobFile.WriteString(op.section, op.key, op.value);
            ADD_FAILURE() << "accepted " << op.section << " / " << op.key;
        } catch (const EIniFileException& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + path_);
        }
    }
    EXPECT_EQ(ReadBytes(path_), "[Job_1]\na=1\n");
}

// Another program changes the file between two calls of the same store.
TEST_F(JobFileWrite, SeesChangesMadeByAnotherProgram) {
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "zl", 1);
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", 0), 1);

    // Same size, in place: only the modification time tells.
    WriteBytes(path_, "[Job_1]\nzl=2\n");
    // Keeps the access time and sets the modification time to just after the epoch. The result
    // does not depend on the clock's resolution, and because the time moves backwards, the store
    // has to notice a different time, not only a newer one.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", 0), 2);

    // Replaced by a new file, as an editor saves it.
    const std::string other = dir_ + "/other.ini";
    WriteBytes(other, "[Job_2]\nzl=3\n\n[Job_1]\nzl=4\n");
    // Renaming puts another inode under the path, so a store that kept the old file open would go
    // on reading the old one.
    ASSERT_EQ(rename(other.c_str(), path_.c_str()), 0);
    EXPECT_EQ(jobFile.ReadInteger("Job_1", "zl", 0), 4);
    jobFile.WriteInteger("Job_1", "Ofs_0", 65536);

    // Appended to: the next record must not land in the other program's section.
    WriteBytes(path_, ReadBytes(path_) + "[Job_9]\nx=1\n");
    // Job_1 was last when the store wrote Ofs_0, but now [Job_9] follows it. Appending blindly
    // would give this record to Job_9, so the section has to move to the end first.
    jobFile.WriteInteger("Job_1", "Ofs_65536", 65536);
    EXPECT_EQ(ReadBytes(path_),
              "[Job_2]\nzl=3\n\n[Job_9]\nx=1\n\n[Job_1]\nzl=4\nOfs_0=65536\nOfs_65536=65536\n");

    // With the file gone, the store must not answer from what it read before, and the next write
    // starts a new file holding only that key.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_FALSE(jobFile.SectionExists("Job_1"));
    jobFile.WriteInteger("Job_1", "zl", 5);
    EXPECT_EQ(ReadBytes(path_), "[Job_1]\nzl=5\n");
}

TEST_F(JobFileWrite, RewritesKeepTheFileMode) {
    WriteBytes(path_, "[Job_1]\nzl=1\n");
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "zl", 2);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // The folder holds just the job file, so the rewrite left no temporary file behind.
    EXPECT_EQ(Entries(), std::vector<std::string>{"tavrel.ini"});
}

TEST_F(JobFileWrite, RewritesGoThroughASymbolicLink) {
    const std::string real = dir_ + "/real.ini";
    WriteBytes(real, "[Job_1]\nzl=1\n");
    // The relative target resolves against the link's own folder, not the working directory of the
    // test.
    ASSERT_EQ(symlink("real.ini", path_.c_str()), 0);
    JobFile jobFile(path_);
    jobFile.WriteInteger("Job_1", "zl", 2);
    struct stat info {};
    // lstat describes the link itself; stat would follow it and could not tell whether the link
    // had been replaced by a plain file.
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadBytes(real), "[Job_1]\nzl=2\n");
}

}  // namespace
}  // namespace tavrel::testing
