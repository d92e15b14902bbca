// Mounting a share that the desktop has not mounted yet, through the
// desktop's VFS (GIO, gvfs behind it), without root: anonymously first, then
// with a user name and password that the front end asks the user for.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tavrel {

// A login as the user typed it. The password is the user's: it goes to GIO
// and nowhere else; only GIO keeps it (in the desktop's keyring), and only
// when Remember is set.
struct ShareLogin {
    std::string User;
    std::string Domain;  // empty: the server's default
    std::string Password;
    bool Remember = false;
};

// What the server asks, for the front end to show.
struct LoginQuestion {
    std::string Address;  // the address being mounted
    std::string Message;  // the server's own words ("Enter user and password for share ...")
    std::string User;     // to suggest: the last one tried, else the server's default
    std::string Domain;   // the server's default domain
    bool Refused = false;      // the last user name and password were not accepted
    bool CanRemember = false;  // the desktop can keep the password
};

struct LoginAnswer {
    std::optional<ShareLogin> Login;  // nothing: not answered
    std::string WhyNot;               // when not answered and not cancelled by the user
};

// Asked on the mount's own thread, which waits for the answer. The front end
// may ask on another thread (the window's) and hand the answer back.
class LoginPrompt {
public:
    virtual ~LoginPrompt() = default;
    virtual LoginAnswer AskLogin(const LoginQuestion& question) = 0;
    // Called from another thread when the mount is given up (a quit, a stop
    // signal, a closed window), also while AskLogin waits for the user:
    // AskLogin then returns without an answer at once. Safe at any time.
    virtual void Abandon() {}
};

struct MountLimits {
    // How long the server may take to answer a try (the anonymous one, and
    // each login), so that a share that hangs cannot keep the mount for ever.
    std::chrono::milliseconds ServerWait{15000};
    // Set by the front end to give up (the user pressed Cancel).
    std::shared_ptr<const std::atomic<bool>> Stop;
};

struct MountResult {
    bool Mounted = false;  // also when someone else mounted it meanwhile
    std::string Problem;   // for the user, no final stop
    // The server could not be reached or did not answer: a later try may
    // mount it. Not for a refused or cancelled login, a question, or a
    // desktop that cannot mount such shares at all.
    bool Unreachable = false;
};

// Logins refused in a row before the mount gives up.
inline constexpr int kMaxRefusedLogins = 3;

// Mounts the share that holds `address`, with `prompt` asked for logins (no
// prompt: anonymous only). Runs a GLib main loop, with a context of its own,
// on a thread of its own, and waits for it.
MountResult MountShare(const std::string& address, LoginPrompt* prompt,
                       const MountLimits& limits = {});

// Gives up every mount under way in this process, from any thread: an open
// login question is answered "aborted" to the server (a question left
// unanswered keeps the desktop's VFS from mounting that share again for
// long), and the mount ends as cancelled. Returns at once.
void AbandonPendingMounts();
// The same, then waits up to `wait` for those mounts to have ended and their
// answers to have left for the desktop's VFS: for a quit, before the process
// ends.
void EndPendingMounts(std::chrono::milliseconds wait);

// Clears a password's bytes before its memory is given back.
void WipeSecret(std::string& secret);

}  // namespace tavrel
