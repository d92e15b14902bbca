#include "ShareMount.h"

#include <gio/gio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(std::chrono::milliseconds wait) {
    const auto whole = (wait.count() + 999) / 1000;
    return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}

// One mount, from the call to its end, on the mount's thread only.
struct MountCall {
    std::string Address;
    LoginPrompt* Prompt = nullptr;
    MountLimits Limits;
    GMainLoop* Loop = nullptr;
    GCancellable* Cancellable = nullptr;

    // The server has until then to answer; none while the user is asked.
    std::optional<Clock::time_point> ServerDeadline;
    bool TimedOut = false;
    bool Stopped = false;
    bool TriedAnonymous = false;
    bool SentLogin = false;
    int RefusedLogins = 0;
    std::string LastUser;
    std::string GaveUp;  // why the mount was aborted from here
    std::atomic<bool> Abandoned{false};  // AbandonPendingMounts, from any thread

    MountResult Result;

    void AwaitServer() { ServerDeadline = Clock::now() + Limits.ServerWait; }
};

// The mounts under way, for AbandonPendingMounts.
struct PendingMounts {
    std::mutex Lock;  // guards Calls
    std::condition_variable Ended;
    std::set<MountCall*> Calls;
};

PendingMounts& Pending() {
    // Never destroyed: a quit may come from a thread while the main thread
    // runs the static destructors.
    static auto* pending = new PendingMounts;
    return *pending;
}

bool StopAsked(const MountCall& call) {
    return call.Abandoned.load() || (call.Limits.Stop && call.Limits.Stop->load());
}

gboolean OnTick(gpointer data) {
    auto& call = *static_cast<MountCall*>(data);
    if (StopAsked(call)) {
        call.Stopped = true;
        g_cancellable_cancel(call.Cancellable);
    } else if (call.ServerDeadline && Clock::now() >= *call.ServerDeadline) {
        call.TimedOut = true;
        call.ServerDeadline.reset();
        g_cancellable_cancel(call.Cancellable);
    }
    return G_SOURCE_CONTINUE;
}

void GiveUp(GMountOperation* operation, MountCall& call, std::string why) {
    call.GaveUp = std::move(why);
    g_mount_operation_reply(operation, G_MOUNT_OPERATION_ABORTED);
}

void OnAskPassword(GMountOperation* operation, const char* message, const char* defaultUser,
                   const char* defaultDomain, GAskPasswordFlags flags, gpointer data) {
    auto& call = *static_cast<MountCall*>(data);
    call.ServerDeadline.reset();
    if (StopAsked(call))
        return GiveUp(operation, call, "Mounting the share of " + call.Address + " was cancelled");
    // A guest share needs no questions: try it as a guest first.
    if (!call.TriedAnonymous && (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED)) {
        call.TriedAnonymous = true;
        g_mount_operation_set_anonymous(operation, TRUE);
        g_mount_operation_reply(operation, G_MOUNT_OPERATION_HANDLED);
        call.AwaitServer();
        return;
    }
    call.TriedAnonymous = true;
    // The server asks again after a login only when it refused that login.
    const bool refused = std::exchange(call.SentLogin, false);
    if (refused && ++call.RefusedLogins >= kMaxRefusedLogins)
        return GiveUp(operation, call,
                      "The user name or password for " + call.Address + " was not accepted");
    if (!call.Prompt)
        return GiveUp(operation, call,
                      "The share of " + call.Address + " asks for a user name and password");

    LoginQuestion question;
    question.Address = call.Address;
    question.Message = message ? message : "";
    question.User = refused ? call.LastUser : (defaultUser ? defaultUser : "");
    question.Domain = defaultDomain ? defaultDomain : "";
    question.Refused = refused;
    question.CanRemember = (flags & G_ASK_PASSWORD_SAVING_SUPPORTED) != 0;
    LoginAnswer answer = call.Prompt->AskLogin(question);
    if (answer.Login && StopAsked(call)) {
        WipeSecret(answer.Login->Password);
        answer.Login.reset();
    }
    if (!answer.Login) {
        std::string why = answer.WhyNot;
        if (why.empty())
            why = refused ? "The user name or password for " + call.Address + " was not accepted"
                          : "Mounting the share of " + call.Address + " was cancelled";
        return GiveUp(operation, call, std::move(why));
    }
    ShareLogin& login = *answer.Login;
    g_mount_operation_set_anonymous(operation, FALSE);
    g_mount_operation_set_username(operation, login.User.c_str());
    g_mount_operation_set_domain(
        operation, login.Domain.empty() && defaultDomain ? defaultDomain : login.Domain.c_str());
    g_mount_operation_set_password(operation, login.Password.c_str());
    // Only GIO keeps a password, in the desktop's keyring, and only when asked.
    g_mount_operation_set_password_save(operation, login.Remember && question.CanRemember
                                                       ? G_PASSWORD_SAVE_PERMANENTLY
                                                       : G_PASSWORD_SAVE_NEVER);
    WipeSecret(login.Password);
    call.LastUser = login.User;
    call.SentLogin = true;
    g_mount_operation_reply(operation, G_MOUNT_OPERATION_HANDLED);
    call.AwaitServer();
}

void OnAskQuestion(GMountOperation* operation, const char* message, const char** /*choices*/,
                   gpointer data) {
    // Such as an unknown SFTP host key: a question of trust that belongs to
    // the desktop's own tools, not to a copier.
    auto& call = *static_cast<MountCall*>(data);
    std::string text = message ? message : "";
    for (char& c : text)
        if (c == '\n') c = ' ';
    GiveUp(operation, call,
           "The server of " + call.Address + " asks a question: \"" + text +
               "\"; answer it by mounting the share in the file manager once, then try again");
}

void OnMounted(GObject* source, GAsyncResult* result, gpointer data) {
    auto& call = *static_cast<MountCall*>(data);
    GError* error = nullptr;
    if (g_file_mount_enclosing_volume_finish(G_FILE(source), result, &error)) {
        call.Result.Mounted = true;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ALREADY_MOUNTED)) {
        call.Result.Mounted = true;
    } else if (!call.GaveUp.empty()) {
        call.Result.Problem = call.GaveUp;
    } else if (call.TimedOut) {
        call.Result.Problem = "The server of " + call.Address + " did not answer within " +
                              Seconds(call.Limits.ServerWait);
        call.Result.Unreachable = true;
    } else if (call.Stopped) {
        call.Result.Problem = "Mounting the share of " + call.Address + " was cancelled";
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
        call.Result.Problem = "No mounted share serves " + call.Address +
                              ", and the desktop cannot mount it here (" + error->message + ")";
    } else {
        // A server that is absent or refuses connections ends here too.
        call.Result.Problem = "The share of " + call.Address + " could not be mounted: " +
                              (error ? error->message : "no reason given");
        call.Result.Unreachable = true;
    }
    g_clear_error(&error);
    g_main_loop_quit(call.Loop);
}

void RunMount(MountCall& call) {
    // A context of this call's own: nothing else's sources run here, and the
    // mount's replies come to no other thread's loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    call.Loop = g_main_loop_new(context, FALSE);
    call.Cancellable = g_cancellable_new();
    GFile* file = g_file_new_for_uri(call.Address.c_str());
    GMountOperation* operation = g_mount_operation_new();
    g_signal_connect(operation, "ask-password", G_CALLBACK(OnAskPassword), &call);
    g_signal_connect(operation, "ask-question", G_CALLBACK(OnAskQuestion), &call);
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(tick, OnTick, &call, nullptr);
    g_source_attach(tick, context);

    {
        std::lock_guard lock(Pending().Lock);
        Pending().Calls.insert(&call);
    }
    call.AwaitServer();
    g_file_mount_enclosing_volume(file, G_MOUNT_MOUNT_NONE, operation, call.Cancellable,
                                  OnMounted, &call);
    g_main_loop_run(call.Loop);
    // An "aborted" answer to the server is only queued on the session bus:
    // it must leave before the process may end.
    if (!call.GaveUp.empty() || call.Stopped) {
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    }

    g_source_destroy(tick);
    g_source_unref(tick);
    g_signal_handlers_disconnect_by_data(operation, &call);
    g_object_unref(operation);
    g_object_unref(file);
    g_object_unref(call.Cancellable);
    g_main_loop_unref(call.Loop);
    // Whatever the finished call left queued goes with the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    std::lock_guard lock(Pending().Lock);
    Pending().Calls.erase(&call);
    Pending().Ended.notify_all();
}

}  // namespace

MountResult MountShare(const std::string& address, LoginPrompt* prompt,
                       const MountLimits& limits) {
    MountCall call;
    call.Address = address;
    call.Prompt = prompt;
    call.Limits = limits;
    std::thread mounter([&call] { RunMount(call); });
    mounter.join();
    return call.Result;
}

void AbandonPendingMounts() {
    std::lock_guard lock(Pending().Lock);
    for (MountCall* call : Pending().Calls) {
        call->Abandoned.store(true);
        // The mount's own thread answers an open question, and ends the
        // mount at its next tick; the prompt stops waiting for the user.
        if (call->Prompt) call->Prompt->Abandon();
    }
}

void EndPendingMounts(std::chrono::milliseconds wait) {
    AbandonPendingMounts();
    std::unique_lock lock(Pending().Lock);
    Pending().Ended.wait_for(lock, wait, [] { return Pending().Calls.empty(); });
}

void WipeSecret(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tavrel
