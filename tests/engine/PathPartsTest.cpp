/*
 * Checks the string rules for file names and paths: splitting and joining at slashes, names
 * refused as a target, paths the job file can hold, and temporary names. The problem functions
 * return an empty text for a usable input and a message otherwise, so most checks look only at
 * emptiness. Lengths are tried on both sides of a limit, so that moving it by one fails a test.
 * The tests share no state and create no files.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "PathParts.h"

namespace tavrel {
namespace {

// The folder keeps its trailing slash, so folder plus name gives the path back. Colons and
// backslashes are ordinary characters: "c:\x.bin" is one whole name.
TEST(PathParts, NameEndsAtTheLastSlashOnly) {
    const struct {
        const char *path, *name, *folder;
    } cases[] = {
        {"/mnt/a/data.bin", "data.bin", "/mnt/a/"},
        {"data.bin", "data.bin", ""},
        {"/srv/share:1/c:\\x.bin", "c:\\x.bin", "/srv/share:1/"},
        {"/mnt/dir/", "", "/mnt/dir/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileNamePart(c.path), c.name) << c.path;
        EXPECT_EQ(FolderPart(c.path), c.folder) << c.path;
    }
    EXPECT_EQ(JoinPath("/d", "x"), "/d/x");
    EXPECT_EQ(JoinPath("/d/", "x"), "/d/x");
}

TEST(PathParts, UnusableTargetNames) {
    // 252 bytes plus the 4 of ".tmp" make 256, one more than a file name may have. The ini name
    // and the .tmp ending are refused in any letter case, and \v and \f count as blanks.
    for (std::string bad :
         {std::string(), std::string("."), std::string(".."), std::string("tavrel.ini"),
          std::string("TAVREL.INI"), std::string(252, 'n'), std::string(" data.bin"),
          std::string("data.bin "), std::string("data.bin\v"), std::string("\fdata.bin"),
          std::string("x.tmp"), std::string("x.bin.TmP"), std::string(".tmp")})
        EXPECT_FALSE(TargetNameProblem(bad).empty()) << bad;
    for (std::string good : {std::string("data.bin"), std::string("..x"),
                             std::string("tavrel.ini.bak"), std::string(251, 'n'),
                             std::string("my data.bin"), std::string("x.tmpx"), std::string("tmp")})
        EXPECT_TRUE(TargetNameProblem(good).empty()) << good;
}

TEST(PathParts, PathsTheJobFileCannotHold) {
    EXPECT_FALSE(StoredPathProblem("/a/b\nc", "The path").empty());
    EXPECT_FALSE(StoredPathProblem("/a/b\rc", "The path").empty());
    EXPECT_FALSE(StoredPathProblem(std::string(2048, 'p'), "The path").empty());
    EXPECT_TRUE(StoredPathProblem(std::string(2047, 'p'), "The path").empty());
    // The job file trims blanks around values: these would read back changed.
    for (const char* blanks : {" /a/b", "/a/b ", "/a/b\t", "\t/a"})
        EXPECT_EQ(StoredPathProblem(blanks, "The path"), "The path begins or ends with a blank.")
            << blanks;
    EXPECT_TRUE(StoredPathProblem("/a b/c d", "The path").empty());
    EXPECT_EQ(StoredPathProblem("a\nb", "The path of source 2"),
              "The path of source 2 contains a line break.");
}

// Today's "<name>.tmp" wherever it fits, so saved jobs resume; a longer
// name's .tmp fits NAME_MAX, is the same at every run, differs from that of
// a name with the same beginning, and never cuts a letter in two.
TEST(PathParts, TmpNamesFitAndStayTheSame) {
    EXPECT_EQ(TmpNameOf("data.bin"), "data.bin.tmp");
    EXPECT_EQ(TmpNameOf(std::string(251, 'n')), std::string(251, 'n') + ".tmp");
    EXPECT_EQ(TmpPathOf("/d/vm/sub/x.bin"), "/d/vm/sub/x.bin.tmp");
    // 1 + 127 * 2 = 255 bytes. The leading "u" puts each two-byte letter at an odd offset, so
    // keeping an even number of bytes would split one.
    std::string letters = "u";
    for (int i = 0; i < 127; ++i) letters += "\xC3\xA4";
    // The second and third names differ only in their last byte, so cutting alone would give both
    // the same .tmp.
    const std::vector<std::string> longNames = {std::string(252, 'a'), std::string(255, 'a'),
                                                std::string(254, 'a') + "b", letters};
    std::set<std::string> tmps;
    for (const std::string& name : longNames) {
        SCOPED_TRACE(name.size());
        const std::string tmp = TmpNameOf(name);
        EXPECT_LE(tmp.size(), 255u);
        EXPECT_EQ(tmp.substr(tmp.size() - 4), ".tmp");
        EXPECT_EQ(TmpNameOf(name), tmp);
        EXPECT_NE(tmp, name);
        EXPECT_TRUE(tmps.insert(tmp).second);
        EXPECT_EQ(TmpPathOf("/d/" + name), "/d/" + tmp);
    }
    const std::string utf8 = TmpNameOf(letters);
    // The kept beginning ends at the '~'; a 0xC3 just before it would be a letter without its
    // second byte.
    const size_t cut = utf8.find('~');
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(static_cast<unsigned char>(utf8[cut - 1]), 0xC3) << "half a letter";
}

// Inside a folder a name needs only to be a name; the path must still fit
// the job file.
TEST(PathParts, FolderFileNames) {
    // The first four would be refused as target names, and 255 bytes leave no room for ".tmp".
    for (const std::string& good : std::vector<std::string>{
             "/s/vm/x.tmp", "/s/vm/tavrel.ini", "/s/vm/ lead", "/s/vm/trail ",
          "/s/vm/" + std::string(255, 'n')})
        EXPECT_TRUE(FolderFileProblem(good).empty()) << good;
    for (const std::string& bad : std::vector<std::string>{"/s/vm/", "/s/vm/" + std::string(256, 'n'), std::string("/s/a\nb"),
                                  "/s/" + std::string(2048, 'p')})
        EXPECT_FALSE(FolderFileProblem(bad).empty()) << bad;
}

}  // namespace
}  // namespace tavrel
