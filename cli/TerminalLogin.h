// Logins for shares that tavrel-copy mounts, asked on the controlling
// terminal (never on stdin, which may carry a pipe), the password unseen.
#pragma once

#include <atomic>
#include <string>

#include "ShareMount.h"
#include "SourceAddress.h"

namespace tavrel::cli {

class TerminalLoginPrompt : public LoginPrompt {
public:
    // terminal: the terminal to ask on (tests pass one end of a pty); -1:
    // the process's controlling terminal, opened at the first question.
    explicit TerminalLoginPrompt(int terminal = -1);
    ~TerminalLoginPrompt() override;
    TerminalLoginPrompt(const TerminalLoginPrompt&) = delete;
    TerminalLoginPrompt& operator=(const TerminalLoginPrompt&) = delete;

    LoginAnswer AskLogin(const LoginQuestion& question) override;
    // Ends a question that waits for the user, from any thread.
    void Abandon() override;

private:
    int terminal_;
    bool ownsTerminal_;
    std::atomic<bool> abandoned_{false};
    int wake_[2] = {-1, -1};  // a pipe: a byte in it ends the wait for a key
};

// A source as the command line names it, with shares mounted on demand and
// their logins asked on the terminal.
SourceAddress ResolveCommandLineSource(const std::string& source);

}  // namespace tavrel::cli
