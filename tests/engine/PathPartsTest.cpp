#include <gtest/gtest.h>

#include <string>

#include "PathParts.h"

namespace tavrel {
namespace {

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

}  // namespace
}  // namespace tavrel
