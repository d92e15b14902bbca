#include "SourceAddress.h"

#include <gio/gio.h>

#include "BoundedCall.h"

#include <memory>
#include <string_view>

namespace tavrel {

namespace {

// GLib's strings come from its own allocator, so they must go back through g_free, not delete.
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<char, GFree>;

struct GUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

std::string FileUriPath(const std::string& uri, SourceAddress& result) {
    GError* error = nullptr;
    char* host = nullptr;
    GText path(g_filename_from_uri(uri.c_str(), &host, &error));
    const GText hostName(host);
    if (!path) {
        result.Problem = uri + " is not a file address that can be read (" +
                         (error ? error->message : "not a valid URI") + ")";
        g_clear_error(&error);
        return {};
    }
    // file://host/... names a file on that host, which is not this one's path.
    if (hostName && *hostName && std::string_view(hostName.get()) != "localhost" &&
        std::string_view(hostName.get()) != g_get_host_name()) {
        result.Problem =
            uri + " names a file on the computer " + hostName.get() + ", not on this one";
        return {};
    }
    return path.get();
}

// The VFS that GIO chose: with the desktop's gvfs running, addresses of
// shares it has mounted map to its FUSE bridge; without it, none do. Empty:
// no mount serves it.
std::string FusePath(const std::string& uri) {
    const std::unique_ptr<GFile, GUnref> file(g_file_new_for_uri(uri.c_str()));
    GText path(file ? g_file_get_path(file.get()) : nullptr);
    return path ? path.get() : std::string();
}

// FusePath within the options' wait. False when the wait ran out, with the
// problem said in `result`.
bool FusePathInTime(const std::string& uri, const AddressOptions& options, std::string& path,
                    SourceAddress& result) {
    // Without a limit the lookup runs on the caller's own thread and may block it.
    if (options.LookupWait.count() <= 0) {
        path = FusePath(uri);
        return true;
    }
    // A path cannot be empty, so an empty answer in time means no mount.
    const BoundedAnswer answer = AskWithin([uri] { return FusePath(uri); }, options.LookupWait);
    if (!answer.InTime) {
        // Rounded up, so that a short wait is not reported as 0 seconds: 200 ms gives 1, 1500 ms
        // gives 2.
        const auto seconds = (options.LookupWait.count() + 999) / 1000;
        result.Problem = "The desktop did not say within " + std::to_string(seconds) +
                         (seconds == 1 ? " second" : " seconds") + " where " + uri +
                         " is mounted: its share may not be answering. Try again once it answers";
        result.Down = true;
        return false;
    }
    path = answer.Value;
    return true;
}

// LookupWait limits each of the two lookups separately, and the mount between them has its own
// limits, so the whole call can take longer than LookupWait.
std::string MountOrFindSharePath(const std::string& uri, const AddressOptions& options,
                                 SourceAddress& result) {
    std::string path;
    if (!FusePathInTime(uri, options, path, result)) return {};
    if (!path.empty()) return path;
    if (!options.Mount) {
        result.Problem = "No mounted share serves " + uri +
                         ": open the share in the file manager first, then try again";
        return {};
    }
    const MountResult mounted = MountShare(uri, options.Prompt, options.Limits);
    if (!mounted.Mounted) {
        result.Problem = mounted.Problem;
        // A refused or cancelled login leaves Down false, since waiting for the server would not
        // help there.
        result.Down = mounted.Unreachable;
        return {};
    }
    // MountShare reports success but no path, so the lookup has to be repeated.
    if (!FusePathInTime(uri, options, path, result)) return {};
    if (path.empty())
        result.Problem = "The share of " + uri +
                         " is mounted, but the desktop serves no path for it (its FUSE "
                         "bridge, gvfsd-fuse, is not running)";
    return path;
}

}  // namespace

bool LooksLikeAddress(const std::string& text) {
    const size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    // RFC 3986: a letter, then letters, digits, "+", "-" or ".".
    if (!g_ascii_isalpha(text[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool NamesShare(const std::string& text) {
    if (!LooksLikeAddress(text)) return false;
    const GText scheme(g_uri_parse_scheme(text.c_str()));
    return !scheme || g_ascii_strcasecmp(scheme.get(), "file") != 0;
}

// The default options set no time limit and never mount.
SourceAddress ResolveSourceAddress(const std::string& text) {
    return ResolveSourceAddress(text, AddressOptions());
}

SourceAddress ResolveSourceAddress(const std::string& text, const AddressOptions& options) {
    SourceAddress result;
    if (!LooksLikeAddress(text)) {
        result.Path = text;
        return result;
    }
    result.WasAddress = true;
    GText scheme(g_uri_parse_scheme(text.c_str()));
    if (scheme && g_ascii_strcasecmp(scheme.get(), "file") == 0)
        result.Path = FileUriPath(text, result);
    else
        result.Path = MountOrFindSharePath(text, options, result);
    return result;
}

}  // namespace tavrel
