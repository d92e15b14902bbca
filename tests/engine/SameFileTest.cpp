#include <gtest/gtest.h>

#include "SameFile.h"

namespace tavrel {
namespace {

TEST(SameFileTest, PlainPathsDropOnlyWhatNamesNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"//a", "/a"},           {"./x", "x"},
        {"a/", "a"},         {"a/.", "a"},       {"/", "/"},              {".", "."},
        {"/a/../b", "/a/../b"},  // ".." after a symbolic link leads elsewhere
        {"/a/b..c/.d", "/a/b..c/.d"},
    };
    for (const auto& [path, plain] : cases) EXPECT_EQ(PlainPath(path), plain) << path;
}

TEST(SameFileTest, OneFileJoinsEverySourceThatIsIt) {
    const FileFacts f{1, 10, 5, 0};
    const FileFacts g{1, 11, 5, 0};
    const FileFacts otherDevice{2, 10, 5, 0};
    // Row 2 is row 0 by its path and row 1 by its file: all three are one.
    const std::vector<SourceFile> sources = {
        {"/m/a/f", std::nullopt}, {"/m/link", f}, {"/m//a/f", f}, {"/m/b/f", g},
        {"/n/a/f", otherDevice},  {"/m/b/./f", std::nullopt},
    };
    const std::vector<int> files = DistinctFiles(sources);
    EXPECT_EQ(files, (std::vector<int>{0, 0, 0, 1, 2, 1}));
    EXPECT_EQ(CountFiles(files), 3);
}

}  // namespace
}  // namespace tavrel
