#include "JobFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "FileIo.h"
#include "IniEdit.h"
#include "IniIndex.h"
#include "IniInteger.h"
#include "IniText.h"

namespace tavrel {

namespace {

// Reads go through a buffer of 2048 bytes in the Windows profile functions.
constexpr size_t kMaxValueLength = 2047;

[[noreturn]] void RaiseWriteError(const std::string& path) {
    throw EIniFileException("Unable to write to " + path);
}

}  // namespace

struct JobFile::Impl {
    // Guards everything below. Innermost of all locks: nothing is called
    // under it that could take another lock of the program.
    std::mutex fileLock;

    FileStamp stamp;   // the file that index describes
    bool known = false;
    bool unreadable = false;  // exists but cannot be read: writes would be blind
    IniIndex index;    // what the file says; its bytes are not kept
    FileAppender appender;
    uint64_t appends = 0;        // appends so far
    uint64_t syncedAppends = 0;  // appends known to be on the disk
    bool newName = false;        // an append created the file: its folder needs a sync
    bool closed = false;         // Close() was called: no more writes

    // The syncer. Lock order: syncLock is never held while fileLock is taken.
    std::mutex syncLock;  // guards the three below
    std::condition_variable syncWake;
    bool syncRequested = false;
    bool syncStopping = false;
    std::thread syncer;

    // One fdatasync of everything appended up to now. The disk is waited for
    // without fileLock: writers go on appending meanwhile.
    void SyncAppends(const std::string& path) {
        int fd = -1;
        uint64_t upTo = 0;
        bool folderToo = false;
        {
            std::lock_guard lock(fileLock);
            if (appends == syncedAppends) return;
            fd = appender.Duplicate();
            upTo = appends;
            folderToo = newName;
        }
        // No descriptor: the file was replaced by a rewrite, which is synced.
        bool synced = true;
        if (fd >= 0) {
            synced = ::fdatasync(fd) == 0;
            ::close(fd);
        }
        if (synced && folderToo) synced = SyncFolder(path);
        if (!synced) return;  // asked again at the next tick
        std::lock_guard lock(fileLock);
        syncedAppends = std::max(syncedAppends, upTo);
        if (folderToo) newName = false;
    }

    void RunSyncer(const std::string& path) {
        std::unique_lock lock(syncLock);
        for (;;) {
            syncWake.wait(lock, [&] { return syncRequested || syncStopping; });
            const bool last = syncStopping;
            syncRequested = false;
            lock.unlock();
            SyncAppends(path);
            lock.lock();
            if (last) return;
        }
    }

    void Refresh(const std::string& path) {
        if (known && StampFile(path) == stamp) return;
        Reload(path);
    }

    // Reads the file in one pass, holding only what it says.
    void Reload(const std::string& path) {
        try {
            FileStamp read;
            index.Begin();
            switch (ReadFileInPieces(path, [&](std::string_view piece) { index.Feed(piece); },
                                     read)) {
                case ReadResult::Read:
                    index.End();
                    stamp = read;
                    known = true;
                    unreadable = false;
                    break;
                case ReadResult::Missing:
                    index.Begin();
                    stamp = FileStamp{};
                    known = true;
                    unreadable = false;
                    break;
                case ReadResult::Unreadable:
                    MarkUnreadable();
                    break;
            }
        } catch (const std::bad_alloc&) {
            // A file too big to hold reads as empty, and is never written blind.
            MarkUnreadable();
        }
    }

    void MarkUnreadable() {
        index = IniIndex();
        stamp = FileStamp{};
        known = false;
        unreadable = true;
    }

    // The file's text, for an edit that rewrites it. False when the file is
    // no longer the one the index describes (another program wrote to it):
    // the index then describes the text read, and the caller decides anew.
    bool TextForEdit(const std::string& path, std::string& text) {
        try {
            FileStamp read;
            const ReadResult result = ReadWholeFile(path, text, read);
            if (result == ReadResult::Unreadable) {
                MarkUnreadable();
                RaiseWriteError(path);
            }
            if (result == ReadResult::Missing) read = FileStamp{};
            if (known && read == stamp) return true;
            known = false;  // until the index has caught up
            index.Build(text);
            stamp = read;
            known = true;
            return false;
        } catch (const std::bad_alloc&) {
            MarkUnreadable();
            RaiseWriteError(path);
        }
    }

    // The file's text through eraser, for an erase: as TextForEdit, without
    // holding the text. On false the index has been read again.
    bool EraseForEdit(const std::string& path, IniLineEraser& eraser) {
        FileStamp read;
        ReadResult result = ReadResult::Unreadable;
        try {
            result = ReadFileInPieces(path, [&](std::string_view piece) { eraser.Feed(piece); }, read);
        } catch (const std::bad_alloc&) {
            result = ReadResult::Unreadable;
        }
        if (result == ReadResult::Unreadable) {
            MarkUnreadable();
            RaiseWriteError(path);
        }
        if (result == ReadResult::Missing) read = FileStamp{};
        if (known && read == stamp) return true;
        Reload(path);
        return false;
    }

    // Puts newText in place of the file, atomically.
    void Rewrite(const std::string& path, const std::string& newText) {
        FileStamp after;
        if (!ReplaceFileAtomically(path, newText, after)) {
            known = false;
            RaiseWriteError(path);
        }
        // The new file is synced, with its name: so is every append before it.
        syncedAppends = appends;
        newName = false;
        known = false;  // until the index has caught up
        try {
            index.Build(newText);
        } catch (const std::bad_alloc&) {
            MarkUnreadable();
            return;
        }
        stamp = after;
        known = true;
    }

    // The value of a key; a record's value is spelled into scratch.
    std::optional<std::string_view> Find(const std::string& foldedSection,
                                         const std::string& foldedKey,
                                         std::string& scratch) const {
        const IniSection* section = index.Find(foldedSection);
        if (section == nullptr) return std::nullopt;
        return section->Find(foldedKey, scratch);
    }
};

JobFile::JobFile(std::string fullPath)
    : path_(std::move(fullPath)), impl_(std::make_unique<Impl>()) {}

JobFile::~JobFile() {
    {
        std::lock_guard lock(impl_->syncLock);
        impl_->syncStopping = true;
    }
    impl_->syncWake.notify_one();
    if (impl_->syncer.joinable()) impl_->syncer.join();
    try {
        UpdateFile();
    } catch (...) {
        // Nothing is pending: every change is already in the file.
    }
}

std::string JobFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    const std::string foldedKey = FoldIniName(TrimIniBlanks(key));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    std::string scratch;
    const auto value = impl_->Find(foldedSection, foldedKey, scratch);
    if (!value) return std::string(def);
    return std::string(value->substr(0, kMaxValueLength));
}

int32_t JobFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    const std::string foldedKey = FoldIniName(TrimIniBlanks(key));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    std::string scratch;
    const auto value = impl_->Find(foldedSection, foldedKey, scratch);
    if (!value) return def;
    return ParseIniInteger(value->substr(0, kMaxValueLength)).value_or(def);
}

bool JobFile::SectionExists(std::string_view section) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    const IniSection* found = impl_->index.Find(foldedSection);
    return found != nullptr && !found->Empty();
}

void JobFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void JobFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    section = TrimIniBlanks(section);
    key = TrimIniBlanks(key);
    // A name or value that would not read back (a line break would even add
    // lines of its own) is refused before anything is written.
    if (!IsWritableSectionName(section) || !IsWritableKeyName(key) || !IsWritableValue(value)) {
        RaiseWriteError(path_);
    }
    const std::string foldedSection = FoldIniName(section);
    const std::string foldedKey = FoldIniName(key);

    std::lock_guard lock(impl_->fileLock);
    Impl& store = *impl_;
    if (store.closed) RaiseWriteError(path_);
    store.Refresh(path_);
    if (store.unreadable) RaiseWriteError(path_);

    // Returns false when another program wrote to the file at the same moment,
    // so that the line may not have landed where the index expected it.
    const auto append = [&](const std::string& lines) {
        FileStamp after;
        off_t sizeBefore = 0;
        if (!store.appender.Append(path_, store.stamp, lines, after, sizeBefore)) {
            store.known = false;
            RaiseWriteError(path_);
        }
        const bool sameFile =
            after.Links > 0 && (!store.stamp.Exists || (after.Device == store.stamp.Device &&
                                                        after.Inode == store.stamp.Inode));
        if (!sameFile || static_cast<uint64_t>(sizeBefore) != store.index.Size()) {
            store.Reload(path_);
            std::string scratch;
            const auto stored = store.Find(foldedSection, foldedKey, scratch);
            return stored && *stored == TrimIniBlanks(value);
        }
        if (!store.stamp.Exists) store.newName = true;
        ++store.appends;
        store.known = false;  // until the index has caught up
        try {
            store.index.IndexAppended(lines);
        } catch (const std::bad_alloc&) {
            // The line is in the file; the index is rebuilt by the next call.
            store.MarkUnreadable();
            store.unreadable = false;
            return true;
        }
        store.stamp = after;
        store.known = true;
        return true;
    };

    std::string keyLine;
    keyLine.reserve(key.size() + value.size() + 3);
    keyLine.append(key).append("=").append(value);

    // An edit that rewrites the file reads it first; when another program
    // changed it meanwhile, the decision is taken again on what it holds now.
    std::string text;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (store.unreadable) RaiseWriteError(path_);
        const IniSection* existing = store.index.Find(foldedSection);
        if (existing != nullptr) {
            std::string scratch;
            if (const auto old = existing->Find(foldedKey, scratch)) {
                if (*old == value) return;
                if (!store.TextForEdit(path_, text)) continue;
                const auto where = FindIniValue(text, foldedSection, foldedKey);
                if (!where) break;  // the index and the text disagree: never write blind
                store.Rewrite(path_, ReplaceIniValue(text, *where, value));
                return;
            }
        }
        if (existing != nullptr && !store.index.IsLast(foldedSection)) {
            // Moved once, so that every later key of it is a plain append.
            if (!store.TextForEdit(path_, text)) continue;
            store.Rewrite(path_, MoveIniSectionToEnd(text, foldedSection,
                                                     "[" + std::string(section) + "]", keyLine));
            return;
        }

        const std::string_view lineEnd = store.index.LineEnd();
        std::string lines;
        if (existing == nullptr) {
            lines = store.index.SectionSeparator();
            lines.append("[").append(section).append("]").append(lineEnd);
        } else if (store.index.Size() != 0 && !store.index.EndsWithLineEnd()) {
            lines.append(lineEnd);
        }
        lines.append(keyLine).append(lineEnd);
        if (append(lines)) return;
    }
    // Another program kept writing at the same moment: where the line went is unknown.
    RaiseWriteError(path_);
}

void JobFile::EraseSection(std::string_view section) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    Impl& store = *impl_;
    if (store.closed) RaiseWriteError(path_);
    store.Refresh(path_);
    if (store.unreadable) RaiseWriteError(path_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (store.unreadable) RaiseWriteError(path_);
        if (store.index.Find(foldedSection) == nullptr) return;
        IniLineEraser eraser(foldedSection, nullptr);
        if (!store.EraseForEdit(path_, eraser)) continue;
        store.Rewrite(path_, eraser.Finish());
        return;
    }
    RaiseWriteError(path_);
}

void JobFile::EraseKeys(std::string_view section,
                        const std::function<bool(const std::string&, std::string_view)>& drop) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    Impl& store = *impl_;
    if (store.closed) RaiseWriteError(path_);
    store.Refresh(path_);
    if (store.unreadable) RaiseWriteError(path_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (store.unreadable) RaiseWriteError(path_);
        const IniSection* found = store.index.Find(foldedSection);
        if (found == nullptr) return;
        bool any = false;
        std::string name;
        std::string length;  // the grid's records share it
        found->Visit(
            [&](int64_t offset, int32_t recordLength) {
                if (any) return;
                if (length.empty()) length = std::to_string(recordLength);
                char text[32] = "ofs_";
                const auto end = std::to_chars(text + 4, text + sizeof text, offset).ptr;
                name.assign(text, end);
                any = drop(name, length);
            },
            [&](std::string_view key, std::string_view value) {
                if (any) return;
                name = key;
                any = drop(name, value);
            });
        if (!any) return;
        IniLineEraser eraser(foldedSection, drop);
        if (!store.EraseForEdit(path_, eraser)) continue;
        store.Rewrite(path_, eraser.Finish());
        return;
    }
    RaiseWriteError(path_);
}

size_t JobFile::ShadowedKeys(std::string_view section) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    return impl_->index.ShadowedKeys(foldedSection);
}

std::vector<std::string> JobFile::ReadSections() {
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    return impl_->index.SectionsWithKeys();
}

std::vector<std::string> JobFile::ReadSection(std::string_view section) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    std::vector<std::string> keys;
    if (const IniSection* found = impl_->index.Find(foldedSection)) {
        keys.reserve(found->KeyCount());
        found->Visit(
            [&](int64_t offset, int32_t) { keys.push_back(IniSection::RecordName(offset)); },
            [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
        std::sort(keys.begin(), keys.end());
    }
    return keys;
}

void JobFile::VisitSection(std::string_view section,
                           const std::function<void(std::string_view, std::string_view)>& visit) {
    VisitRecords(
        section,
        [&](int64_t offset, int32_t length) {
            char value[16];
            const auto end = std::to_chars(value, value + sizeof value, length).ptr;
            visit(IniSection::RecordName(offset), std::string_view(value, end - value));
        },
        visit);
}

void JobFile::VisitRecords(std::string_view section,
                           const std::function<void(int64_t, int32_t)>& record,
                           const std::function<void(std::string_view, std::string_view)>& other) {
    const std::string foldedSection = FoldIniName(TrimIniBlanks(section));
    std::lock_guard lock(impl_->fileLock);
    impl_->Refresh(path_);
    const IniSection* found = impl_->index.Find(foldedSection);
    if (found == nullptr) return;
    found->Visit(record, [&](std::string_view key, std::string_view value) {
        other(key, value.substr(0, kMaxValueLength));
    });
}

void JobFile::CheckWritable() {
    // Appends need the file, rewrites (a new file renamed over it) the folder.
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) RaiseWriteError(path_);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != ENOENT) {
        RaiseWriteError(path_);
    }
}

void JobFile::RequestSync() {
    std::lock_guard lock(impl_->syncLock);
    if (impl_->syncStopping) return;
    impl_->syncRequested = true;
    if (!impl_->syncer.joinable()) {
        // No thread: the next request tries again, and the end of the run
        // syncs through UpdateFile.
        try {
            impl_->syncer = std::thread([this] { impl_->RunSyncer(path_); });
        } catch (const std::system_error&) {
            return;
        }
    }
    impl_->syncWake.notify_one();
}

void JobFile::Close() {
    std::lock_guard lock(impl_->fileLock);
    Impl& store = *impl_;
    if (store.closed) return;
    store.closed = true;
    // Under the lock, so that no append slips in between the sync and the
    // close. A syncer busy with a duplicate descriptor finishes on its own.
    if (store.appends != store.syncedAppends) {
        store.appender.Sync();
        if (store.newName) SyncFolder(path_);
        store.syncedAppends = store.appends;
        store.newName = false;
    }
    store.appender.Close();
}

void JobFile::UpdateFile() {
    // The name too, when the appends made the file.
    impl_->SyncAppends(path_);
}

}  // namespace tavrel
