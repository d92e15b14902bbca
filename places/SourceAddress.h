// A source as a file manager, a clipboard or a command line names it: a
// path, a file:// URI, or the address of a share (smb://, sftp://, ftp://,
// dav://...) that the desktop has mounted. Workers read paths only, so an
// address becomes the path under which the desktop's mount serves it.
#pragma once

#include <chrono>
#include <string>

#include "ShareMount.h"

namespace tavrel {

struct SourceAddress {
    std::string Path;         // the path to read, when Problem is empty
    std::string Problem;      // why no path, for the user (no final stop)
    bool WasAddress = false;  // given as a URI, not as a path
    // With a Problem: the share cannot be reached now (its server is hung,
    // frozen or absent, or the desktop did not say in time where it is), so
    // a later try may find it. The source is down, not wrong.
    bool Down = false;
};

// True for "scheme://...": anything else is a path, also one with ":" in it
// (mounted shares' folders have them: "smb-share:server=nas,share=x").
bool LooksLikeAddress(const std::string& text);
// An address that only the desktop's VFS can resolve (not a path, not file://).
bool NamesShare(const std::string& text);

// A path comes back as given. A file:// URI is decoded (percent escapes,
// names in any bytes); one naming another host is refused. Any other address
// is resolved by GIO: when the desktop's FUSE bridge serves a mount of that
// share, the path under it; else a problem asking to open the share in the
// file manager first. May ask the desktop's VFS daemon over D-Bus.
SourceAddress ResolveSourceAddress(const std::string& text);

// How the front ends resolve what the user gave them.
struct AddressOptions {
    // How long the desktop may take to say where a share is mounted; zero:
    // as long as it takes. The question goes on past it, on its own thread.
    std::chrono::milliseconds LookupWait{0};
    // Mount a share that is not mounted yet (MountShare), asking this prompt
    // for logins; without one, guest shares only.
    bool Mount = false;
    LoginPrompt* Prompt = nullptr;
    MountLimits Limits;
};

// As above, but an address whose share is not mounted is mounted first, and
// the desktop's answers are awaited only as long as `options` say.
SourceAddress ResolveSourceAddress(const std::string& text, const AddressOptions& options);

}  // namespace tavrel
