// Sources that come to the source list from a file manager: files dropped on
// it and addresses pasted into it; and the list's paths copied out as text.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QMimeData;
class QWidget;

namespace tavrel {

// The items a drop or the clipboard carries, in order, as bytes: the entries
// of a URI list (a file manager's drop or copy), else the lines of the text,
// trimmed. Blank lines and a URI list's comments are no items.
std::vector<std::string> SourceItems(const QMimeData& data);

// Every item as a path that a source row and the job file can hold: a full
// path as it is, a file:// URI decoded, a mounted share's address resolved.
// All or nothing: with any item refused, Paths is empty and Problem says why.
struct SourceBatch {
    std::vector<std::string> Paths;
    std::string Problem;  // sentences for a message box
};
SourceBatch ResolveSourceItems(const std::vector<std::string>& items);
// The same for the window: shares' addresses are resolved off its thread,
// within a bound, and a share not mounted yet is mounted (ResolveAddressesOffThread).
// Cancelled by the user: no paths and no problem.
SourceBatch ResolveSourceItems(const std::vector<std::string>& items, QWidget* window);

// The text Ctrl+C puts on the clipboard: the paths, one a line.
QString PathLines(const std::vector<std::string>& paths);

// Takes drops of files on a list's viewport while `accepting` says so, and
// hands their items to `dropped` from the event loop, once the drop has
// finished (the file manager waits for the drop, not for what follows).
class SourceDropTarget : public QObject {
public:
    SourceDropTarget(QWidget* viewport, std::function<bool()> accepting,
                     std::function<void(const std::vector<std::string>&)> dropped);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<bool()> accepting_;
    std::function<void(const std::vector<std::string>&)> dropped_;
};

}  // namespace tavrel
