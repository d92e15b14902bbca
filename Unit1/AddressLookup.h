// Shares' addresses dropped or pasted into the window, resolved off the
// window's thread: the desktop's answer may hang, and a share that is not
// mounted yet is mounted, asking for a login in a dialog.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "SourceAddress.h"

class QWidget;

namespace tavrel {

// How long the window lets the desktop take to say where a share is.
inline constexpr std::chrono::milliseconds kAddressLookupWait{2000};

// Resolves every item in order, mounting shares on demand, on a thread of
// its own. Meanwhile the window's event loop runs with the window's input
// held; a progress box with Cancel shows once it takes a moment; login
// questions are asked in a MountDialog over `window`. Nothing back when
// cancelled (or the application quits).
std::optional<std::vector<SourceAddress>> ResolveAddressesOffThread(
    const std::vector<std::string>& items, QWidget* window);

}  // namespace tavrel
