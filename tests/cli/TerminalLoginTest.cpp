// The login tavrel-copy asks for on its terminal, on a real pseudo-terminal:
// what is typed for the user and domain shows, the password never does, the
// terminal is left as it was, and without a terminal nothing is asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "TerminalLogin.h"

namespace tavrel::cli {
namespace {

class Pty {
public:
    Pty() {
        termios settings{};
        cfmakeraw(&settings);
        // A terminal as a shell leaves it: line editing and echo on.
        settings.c_lflag |= ICANON | ECHO | ISIG;
        settings.c_oflag |= OPOST | ONLCR;
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, &settings, nullptr), 0);
    }
    ~Pty() {
        ::close(master_);
        ::close(slave_);
    }
    int Slave() const { return slave_; }

    // What the terminal shows from where the last call stopped up to the
    // next `end` (a generous limit: the machine may be busy). Everything
    // shown so far stays in Shown().
    std::string ReadUntil(const std::string& end) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t found;
        while ((found = seen_.find(end, mark_)) == std::string::npos) {
            pollfd ready{master_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&ready, 1, 1000) < 0) {
                ADD_FAILURE() << "the terminal never showed \"" << end << "\": " << seen_;
                return seen_.substr(mark_);
            }
            if (!(ready.revents & POLLIN)) continue;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            seen_.append(buffer, static_cast<size_t>(n));
        }
        const size_t from = std::exchange(mark_, found + end.size());
        return seen_.substr(from, mark_ - from);
    }
    const std::string& Shown() const { return seen_; }
    void Type(const std::string& keys) {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    tcflag_t LocalFlags() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now.c_lflag;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string seen_;
    size_t mark_ = 0;
};

LoginQuestion Question(bool refused, bool canRemember) {
    LoginQuestion question;
    question.Address = "smb://nas/share/disk.img";
    question.Message = "Authentication Required\nEnter user and password for share \"share\"";
    question.User = refused ? "alice" : "guest";
    question.Domain = "WORKGROUP";
    question.Refused = refused;
    question.CanRemember = canRemember;
    return question;
}

TEST(TerminalLoginTest, TheLoginIsAskedAndThePasswordNeverShows) {
    const struct {
        const char* Name;
        bool Refused;
        bool CanRemember;
        std::string UserKeys, DomainKeys, PasswordKeys, RememberKeys;
        ShareLogin Expected;
        const char* Said;  // what the terminal shows first
    } cases[] = {
        {"typed, with a correction", false, true, "alicx\x7f" "e\r", "FOO\r", "s3cx\x7fret\r", "y\r",
         {"alice", "FOO", "s3cret", true}, "Enter user and password for share"},
        {"the defaults, no keyring", false, false, "\r", "\r", "pw\n", "",
         {"guest", "WORKGROUP", "pw", false}, "Enter user and password"},
        {"after a refusal", true, true, "\r", "\r", "again\r", "\r",
         {"alice", "WORKGROUP", "again", false}, "was not accepted; try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Pty pty;
        const tcflag_t before = pty.LocalFlags();
        TerminalLoginPrompt prompt(pty.Slave());
        auto asked = std::async(std::launch::async, [&] {
            return prompt.AskLogin(Question(c.Refused, c.CanRemember));
        });
        EXPECT_NE(pty.ReadUntil("]: ").find(c.Said), std::string::npos);
        pty.Type(c.UserKeys);
        pty.ReadUntil("]: ");
        pty.Type(c.DomainKeys);
        pty.ReadUntil("Password: ");
        const size_t passwordFrom = pty.Shown().size();
        pty.Type(c.PasswordKeys);
        if (c.CanRemember) {
            pty.ReadUntil("[y/N]: ");
            pty.Type(c.RememberKeys);
        }
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const LoginAnswer answer = asked.get();
        pty.ReadUntil("\n");
        ASSERT_TRUE(answer.Login.has_value());
        EXPECT_EQ(answer.Login->User, c.Expected.User);
        EXPECT_EQ(answer.Login->Domain, c.Expected.Domain);
        EXPECT_EQ(answer.Login->Password, c.Expected.Password);
        EXPECT_EQ(answer.Login->Remember, c.Expected.Remember);
        // The user name shows as typed; nothing of the password shows.
        const std::string afterPassword = pty.Shown().substr(passwordFrom);
        EXPECT_EQ(afterPassword.find(c.Expected.Password.substr(0, 2)), std::string::npos)
            << afterPassword;
        if (c.UserKeys != "\r") {
            EXPECT_NE(pty.Shown().find("alic"), std::string::npos) << pty.Shown();
        }
        EXPECT_EQ(pty.LocalFlags(), before);
    }
}

TEST(TerminalLoginTest, CtrlCOrTheEndOfInputCancelsAndRestoresTheTerminal) {
    for (const char* keys : {"se\x03", "\x04"}) {
        Pty pty;
        const tcflag_t before = pty.LocalFlags();
        TerminalLoginPrompt prompt(pty.Slave());
        auto asked = std::async(std::launch::async,
                                [&] { return prompt.AskLogin(Question(false, true)); });
        pty.ReadUntil("]: ");
        pty.Type("bob\r");
        pty.ReadUntil("]: ");
        pty.Type("\r");
        pty.ReadUntil("Password: ");
        pty.Type(keys);
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const LoginAnswer answer = asked.get();
        EXPECT_FALSE(answer.Login.has_value());
        EXPECT_EQ(answer.WhyNot, "");  // the user's own cancel
        EXPECT_EQ(pty.LocalFlags(), before);
    }
}

// An empty password is never sent: it is said not to be accepted, and asked
// again.
TEST(TerminalLoginTest, AnEmptyPasswordIsNotAcceptedAndAskedAgain) {
    Pty pty;
    TerminalLoginPrompt prompt(pty.Slave());
    auto asked =
        std::async(std::launch::async, [&] { return prompt.AskLogin(Question(false, true)); });
    pty.ReadUntil("]: ");
    pty.Type("bob\r");
    pty.ReadUntil("]: ");
    pty.Type("\r");
    pty.ReadUntil("Password: ");
    pty.Type("\r");
    EXPECT_NE(pty.ReadUntil("Password: ").find("An empty password is not accepted"),
              std::string::npos)
        << pty.Shown();
    pty.Type("pw\r");
    pty.ReadUntil("[y/N]: ");
    pty.Type("\r");
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const LoginAnswer answer = asked.get();
    ASSERT_TRUE(answer.Login.has_value());
    EXPECT_EQ(answer.Login->Password, "pw");
}

// A mount given up from another thread (a stop signal, a quit) ends the
// question that waits for the user at once, at any of its lines, and leaves
// the terminal as it was.
TEST(TerminalLoginTest, AGivenUpQuestionEndsAtOnce) {
    for (const char* at : {"]: ", "Password: ", "[y/N]: "}) {
        SCOPED_TRACE(at);
        Pty pty;
        const tcflag_t before = pty.LocalFlags();
        TerminalLoginPrompt prompt(pty.Slave());
        auto asked =
            std::async(std::launch::async, [&] { return prompt.AskLogin(Question(false, true)); });
        for (const char* step : {"]: ", "]: ", "Password: ", "[y/N]: "}) {
            pty.ReadUntil(step);
            if (std::string(step) == at) break;
            pty.Type(std::string(step) == "Password: " ? "pw\r" : "x\r");
        }
        prompt.Abandon();
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(asked.get().Login.has_value());
        EXPECT_EQ(pty.LocalFlags(), before);
        // Given up for good: a later question is not asked.
        EXPECT_FALSE(prompt.AskLogin(Question(true, true)).Login.has_value());
    }
}

TEST(TerminalLoginTest, WithoutATerminalNothingIsAskedAndTheAnswerSaysWhy) {
    const int notATerminal = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(notATerminal, 0);
    TerminalLoginPrompt prompt(notATerminal);
    const LoginAnswer answer = prompt.AskLogin(Question(false, true));
    ::close(notATerminal);
    EXPECT_FALSE(answer.Login.has_value());
    EXPECT_NE(answer.WhyNot.find("asks for a user name and password, and tavrel-copy has no "
                                 "terminal to ask on"),
              std::string::npos)
        << answer.WhyNot;
}

}  // namespace
}  // namespace tavrel::cli
