// Word to the desktop about a run: its progress on the taskbar entry
// (the launcher-entry protocol of KDE Plasma and GNOME docks) and a
// notification at its end (the freedesktop notification service). Both go
// over the session bus without waiting for an answer: with no bus, or no
// service on it, nothing happens and nothing waits.
#pragma once

#include <QString>

namespace tavrel {

// The desktop entry that packaging installs, without ".desktop".
inline constexpr const char* kDesktopEntry = "tavrel";

class DesktopNotice {
public:
    // Every tick of a run: percent 0..100 on the taskbar entry. Sent only
    // when it changed.
    void ShowProgress(int percent);
    // The run has ended: the taskbar entry shows no progress.
    void ClearProgress();
    // A notification titled `title` that says `text` (plain text).
    void Notify(const QString& title, const QString& text);

private:
    void SendLauncherUpdate(bool visible, double progress);

    int shownPercent_ = -1;
};

}  // namespace tavrel
