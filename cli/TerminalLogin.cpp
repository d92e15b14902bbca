#include "TerminalLogin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "Console.h"

namespace tavrel::cli {

namespace {

void Say(int terminal, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(terminal, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The terminal in byte-at-a-time mode without echo or signal keys while a
// line is read, so that an interrupt can never leave it without echo; put
// back as it was at the end.
class RawTerminal {
public:
    explicit RawTerminal(int terminal) : terminal_(terminal) {
        if (tcgetattr(terminal_, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(terminal_, TCSAFLUSH, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) tcsetattr(terminal_, TCSADRAIN, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int terminal_;
    termios saved_{};
    bool active_ = false;
};

// One key from the terminal: 1, or 0 at the end of input, on an error or
// when a byte comes on `wake` (the question is given up).
ssize_t ReadKey(int terminal, int wake, char& c) {
    for (;;) {
        pollfd fds[2] = {{terminal, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (wake >= 0 && fds[1].revents != 0)) return 0;
        const ssize_t n = ::read(terminal, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

// The answer to `prompt` typed on the terminal, shown as typed when `echo`,
// else not at all. Nothing on Ctrl+C, on Ctrl+D at the start of the line, at
// the end of input, or when the question is given up (a byte on `wake`).
// The terminal stops echoing before the prompt shows, so that nothing typed
// after it can show.
std::optional<std::string> ReadLine(int terminal, int wake, const std::string& prompt, bool echo) {
    const RawTerminal raw(terminal);
    Say(terminal, prompt);
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ReadKey(terminal, wake, c);
        if (n <= 0 || c == 0x03 || (c == 0x04 && line.empty())) {
            Say(terminal, "\n");
            WipeSecret(line);
            return std::nullopt;
        }
        if (c == '\n' || c == '\r') break;
        if (c == 0x7f || c == '\b') {
            if (line.empty()) continue;
            line.pop_back();
            if (echo) Say(terminal, "\b \b");
        } else if (c == 0x15) {  // Ctrl+U: the whole line
            if (echo)
                for (size_t i = 0; i < line.size(); ++i) Say(terminal, "\b \b");
            WipeSecret(line);
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            line.push_back(c);
            if (echo) Say(terminal, std::string(1, c));
        }
    }
    Say(terminal, "\n");
    return line;
}

}  // namespace

TerminalLoginPrompt::TerminalLoginPrompt(int terminal)
    : terminal_(terminal), ownsTerminal_(terminal < 0) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

TerminalLoginPrompt::~TerminalLoginPrompt() {
    if (ownsTerminal_ && terminal_ >= 0) ::close(terminal_);
    for (const int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void TerminalLoginPrompt::Abandon() {
    abandoned_.store(true);
    if (wake_[1] < 0) return;
    // Never read: the pipe stays readable, so every later wait ends too.
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
}

LoginAnswer TerminalLoginPrompt::AskLogin(const LoginQuestion& question) {
    LoginAnswer answer;
    if (terminal_ < 0) terminal_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || !isatty(terminal_)) {
        answer.WhyNot = "The share of " + Printable(question.Address) +
                        " asks for a user name and password, and tavrel-copy has no terminal "
                        "to ask on: run it in a terminal, or mount the share first (gio mount)";
        return answer;
    }
    const int tty = terminal_;
    if (question.Refused)
        Say(tty, "The user name or password was not accepted; try again.\n");
    else
        for (size_t start = 0; start <= question.Message.size();) {
            const size_t end = std::min(question.Message.find('\n', start), question.Message.size());
            Say(tty, Printable(std::string_view(question.Message).substr(start, end - start)) + "\n");
            start = end + 1;
        }

    if (abandoned_.load()) return answer;
    const int wake = wake_[0];
    ShareLogin login;
    auto user = ReadLine(tty, wake, "User [" + Printable(question.User) + "]: ", true);
    if (!user) return answer;
    login.User = user->empty() ? question.User : *user;
    auto domain = ReadLine(tty, wake, "Domain [" + Printable(question.Domain) + "]: ", true);
    if (!domain) return answer;
    login.Domain = domain->empty() ? question.Domain : *domain;
    // No server takes an empty password for a login: it is not sent.
    for (;;) {
        auto password = ReadLine(tty, wake, "Password: ", false);
        if (!password) return answer;
        login.Password = std::move(*password);
        WipeSecret(*password);
        if (!login.Password.empty()) break;
        Say(tty, "An empty password is not accepted; type the password.\n");
    }
    if (question.CanRemember) {
        auto remember =
            ReadLine(tty, wake, "Remember the password in the desktop's keyring? [y/N]: ", true);
        if (!remember) {
            WipeSecret(login.Password);
            return answer;
        }
        login.Remember = *remember == "y" || *remember == "Y" || *remember == "yes";
    }
    answer.Login = std::move(login);
    return answer;
}

SourceAddress ResolveCommandLineSource(const std::string& source) {
    TerminalLoginPrompt prompt;
    AddressOptions options;
    options.Mount = true;
    options.Prompt = &prompt;
    return ResolveSourceAddress(source, options);
}

}  // namespace tavrel::cli
