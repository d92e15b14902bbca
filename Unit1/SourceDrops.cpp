/*
 * Turns what a drop or the clipboard carries into paths for the source list, in two stages.
 * SourceItems splits the data into raw strings and judges none of them; ResolveSourceItems then
 * turns each into a path and checks the batch as a whole, either on the calling thread or with a
 * window and a second thread. The event filter covers only the first stage and passes the items to
 * its callback.
 */
#include "SourceDrops.h"

#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QStringList>
#include <QWidget>
#include <utility>

#include "AddressLookup.h"
#include "PathParts.h"
#include "SourceAddress.h"

namespace tavrel {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
// What GNOME Files puts on the clipboard for Copy: "copy" or "cut", then URIs.
const QString kGnomeCopiedFiles = QStringLiteral("x-special/gnome-copied-files");

std::vector<std::string> UriListItems(const QByteArray& list, bool skipVerb) {
    std::vector<std::string> items;
    bool first = true;
    for (QByteArray line : list.split('\n')) {
        line = line.trimmed();  // also the CR of the list's CRLF line ends
        if (std::exchange(first, false) && skipVerb && (line == "copy" || line == "cut")) continue;
        if (line.isEmpty() || line.startsWith('#')) continue;
        items.push_back(line.toStdString());
    }
    return items;
}

// Names the formats that SourceItems reads; the two must change together, or a drop could be
// accepted and yield nothing.
bool CarriesSources(const QMimeData& data) {
    return data.hasFormat(kUriList) || data.hasFormat(kGnomeCopiedFiles) || data.hasText();
}

}  // namespace

std::vector<std::string> SourceItems(const QMimeData& data) {
    if (data.hasFormat(kUriList)) return UriListItems(data.data(kUriList), false);
    if (data.hasFormat(kGnomeCopiedFiles)) return UriListItems(data.data(kGnomeCopiedFiles), true);
    std::vector<std::string> items;
    for (const QString& line : data.text().split(u'\n')) {
        const QString item = line.trimmed();
        if (!item.isEmpty()) items.push_back(QFile::encodeName(item).toStdString());
    }
    return items;
}

namespace {

// addresses[i] must belong to items[i], so both lists need the same length. Problems are collected
// over the whole batch, one a line, before any refusal takes effect: with items 1 and 3 bad, the
// text names both and the good path of item 2 is cleared.
SourceBatch CheckedBatch(const std::vector<std::string>& items,
                         const std::vector<SourceAddress>& addresses) {
    SourceBatch batch;
    std::string problems;
    for (size_t i = 0; i < items.size(); ++i) {
        const SourceAddress& address = addresses[i];
        std::string problem;
        if (!address.Problem.empty())
            problem = address.Problem + ".";
        else if (address.Path.empty() || address.Path.front() != '/')
            problem = items[i] + " is neither a full path nor the address of a file.";
        else if (std::string stored =
                     StoredPathProblem(address.Path, "The path of item " + std::to_string(i + 1));
                 !stored.empty())
            problem = stored + " It cannot be kept in the job file.";
        if (!problem.empty())
            problems += (problems.empty() ? "" : "\n") + problem;
        else
            batch.Paths.push_back(address.Path);
    }
    if (!problems.empty()) {
        batch.Paths.clear();
        batch.Problem = problems + "\n\nNo source was added.";
    }
    return batch;
}

}  // namespace

SourceBatch ResolveSourceItems(const std::vector<std::string>& items) {
    std::vector<SourceAddress> addresses;
    for (const std::string& item : items) addresses.push_back(ResolveSourceAddress(item));
    return CheckedBatch(items, addresses);
}

SourceBatch ResolveSourceItems(const std::vector<std::string>& items, QWidget* window) {
    bool namesShare = false;
    for (const std::string& item : items) namesShare = namesShare || NamesShare(item);
    if (!namesShare) return ResolveSourceItems(items);
    const auto addresses = ResolveAddressesOffThread(items, window);
    // No answer, or one that does not fit the items, gives an empty batch; CheckedBatch could
    // otherwise index past the end.
    if (!addresses || addresses->size() != items.size()) return {};
    return CheckedBatch(items, *addresses);
}

QString PathLines(const std::vector<std::string>& paths) {
    QStringList lines;
    for (const std::string& path : paths)
        lines << QFile::decodeName(QByteArray::fromStdString(path));
    return lines.join(u'\n');
}

SourceDropTarget::SourceDropTarget(QWidget* viewport, std::function<bool()> accepting,
                                   std::function<void(const std::vector<std::string>&)> dropped)
    : QObject(viewport), accepting_(std::move(accepting)), dropped_(std::move(dropped)) {
    viewport->setAcceptDrops(true);
    viewport->installEventFilter(this);
}

bool SourceDropTarget::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return QObject::eventFilter(watched, event);
    auto* drop = static_cast<QDropEvent*>(event);
    // Copy only: a file manager that is told "moved" deletes its file.
    const bool copies = drop->possibleActions().testFlag(Qt::CopyAction);
    if (!copies || !drop->mimeData() || !CarriesSources(*drop->mimeData()) || !accepting_()) {
        // Returning true even on refusal keeps the viewport's own drag handling from seeing the
        // event.
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop) {
        // The items are read now, as the mime data belongs to the drag and may be gone when the
        // queued call runs. With this as context, Qt drops the call if the target is destroyed
        // first.
        QMetaObject::invokeMethod(
            this, [this, items = SourceItems(*drop->mimeData())] { dropped_(items); },
            Qt::QueuedConnection);
    }
    return true;
}

}  // namespace tavrel
