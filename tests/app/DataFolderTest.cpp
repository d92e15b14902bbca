// Where the data lands: beside a portable program, in the user's folder for
// an installed one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>

#include "DataFolder.h"

namespace tavrel {
namespace {

class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        setenv("XDG_DATA_HOME", home_.path().toLocal8Bit().constData(), 1);
        userDir_ = home_.path().toStdString() + "/Tavrel";
    }
    QTemporaryDir home_;
    std::string userDir_;
};

TEST_F(DataFolderTest, WritableProgramFolderIsTheDataFolder) {
    QTemporaryDir portable;
    EXPECT_EQ(ChooseDataFolder(portable.path().toStdString()), portable.path().toStdString());
}

TEST_F(DataFolderTest, SystemOrUnwritableProgramFolderGivesTheUsersFolder) {
    for (const std::string dir :
         {"/usr/bin", "/usr/local/bin", "/usr/bin/", "/proc/1/nonexistent"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(ChooseDataFolder(dir), userDir_);
        EXPECT_TRUE(std::filesystem::is_directory(userDir_));
    }
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavrel"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
