// Where the data lands: beside a portable program, in the user's folder for
// an installed one; the rule that the window and tavrel-copy share gives the
// folder that Qt gives the window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "DataFolder.h"

namespace tavrel {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        setenv("XDG_DATA_HOME", home_.path().toLocal8Bit().constData(), 1);
        userDir_ = home_.path().toStdString() + "/Tavrel";
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }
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

// The folder that Qt's AppLocalDataLocation gave the window before the rule
// left Qt, so that jobs kept there are found by both programs.
TEST_F(DataFolderTest, UsersFolderIsQtsAppLocalDataLocation) {
    const std::string home = home_.path().toStdString();
    struct Case {
        std::optional<std::string> XdgDataHome;
        std::optional<std::string> Home;
    };
    const Case cases[] = {
        {home + "/xdg", home},
        {std::nullopt, home},
        {"", home},
        {std::nullopt, home + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.XdgDataHome.value_or("(unset)") + " " + c.Home.value_or("(unset)"));
        ScopedEnv xdg("XDG_DATA_HOME", c.XdgDataHome);
        ScopedEnv homeVar("HOME", c.Home);
        const QString qt = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        EXPECT_EQ(UserDataFolder(), qt.toStdString());
    }
}

TEST_F(DataFolderTest, ProgramFolderIsTheFolderOfThisTest) {
    EXPECT_EQ(ProgramFolder(), QCoreApplication::applicationDirPath().toStdString());
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavrel"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
