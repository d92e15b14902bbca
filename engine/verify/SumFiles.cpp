#include "SumFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "PathParts.h"

namespace tavrel {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The leading hex digits of a line.
size_t HexRun(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && IsHexDigit(text[n])) ++n;
    return n;
}

std::optional<DigestKind> KindOfLength(size_t length) {
    if (length == DigestHexLength(DigestKind::Sha256)) return DigestKind::Sha256;
    if (length == DigestHexLength(DigestKind::Sha512)) return DigestKind::Sha512;
    return std::nullopt;
}

// sha256sum writes a name with a backslash or a line break escaped, and
// marks the line with a leading backslash.
std::string Unescaped(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            const char next = name[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool NamesFile(std::string_view listed, std::string_view fileName) {
    while (listed.substr(0, 2) == "./") listed.remove_prefix(2);
    return listed == fileName;
}

struct Line {
    std::optional<DigestKind> Kind;
    std::string Hex;
    std::string Name;
    bool Bare = false;
};

// One line in any of the forms; no Kind when it is none of them.
Line ParseLine(std::string_view line) {
    Line parsed;
    bool escaped = false;
    if (!line.empty() && line.front() == '\\') {
        escaped = true;
        line.remove_prefix(1);
    }
    // BSD form: "SHA256 (name) = hex".
    for (DigestKind kind : {DigestKind::Sha256, DigestKind::Sha512}) {
        const std::string tag = kind == DigestKind::Sha256 ? "SHA256 (" : "SHA512 (";
        if (line.substr(0, tag.size()) != tag) continue;
        const size_t close = line.rfind(") = ");
        if (close == std::string_view::npos || close < tag.size()) return parsed;
        std::string_view hex = line.substr(close + 4);
        if (hex.size() != DigestHexLength(kind) || HexRun(hex) != hex.size()) return parsed;
        parsed.Kind = kind;
        parsed.Hex = std::string(hex);
        const std::string_view name = line.substr(tag.size(), close - tag.size());
        parsed.Name = escaped ? Unescaped(name) : std::string(name);
        return parsed;
    }
    // GNU form: "hex  name" (text mode) or "hex *name" (binary mode).
    const size_t digits = HexRun(line);
    const std::optional<DigestKind> kind = KindOfLength(digits);
    if (!kind) return parsed;
    // Names are taken exactly as listed; blanks after a checksum alone are not a name.
    const std::string_view rest = line.substr(digits);
    if (rest.find_first_not_of(" \t") == std::string_view::npos) {
        parsed.Kind = kind;
        parsed.Hex = std::string(line.substr(0, digits));
        parsed.Bare = true;
        return parsed;
    }
    if (rest.size() < 3 || rest[0] != ' ' || (rest[1] != ' ' && rest[1] != '*')) return parsed;
    parsed.Kind = kind;
    parsed.Hex = std::string(line.substr(0, digits));
    const std::string_view name = rest.substr(2);
    parsed.Name = escaped ? Unescaped(name) : std::string(name);
    return parsed;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

SumListing ParseSumText(std::string_view text, std::string_view fileName, bool bareLineCounts) {
    SumListing listing;
    // Editors on Windows start a UTF-8 file with a byte-order mark.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const Line parsed = ParseLine(line);
        if (!parsed.Kind) continue;
        if (parsed.Bare ? !bareLineCounts : !NamesFile(parsed.Name, fileName)) continue;
        JobDigest digest{*parsed.Kind, Lower(parsed.Hex), {}};
        if (!listing.Digest) {
            listing.Digest = digest;
        } else if (listing.Digest->Kind == digest.Kind && listing.Digest->Hex != digest.Hex) {
            listing.Contradicts = true;
        }
    }
    return listing;
}

namespace {

// Non-blocking: a FIFO under a sum file's name must not hold Go up.
constexpr int kSumFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The sum file at `path` (as shown), opened as `fd` (or not: -1 and errno).
SumFileRead ReadOpenedSumFile(int fd, const std::string& path, std::string_view fileName,
                              bool bareLineCounts) {
    SumFileRead read;
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return read;
        read.What = SumFileRead::Status::Unreadable;
        read.Note = "The sum file " + Quoted(path) + " cannot be opened: " + std::strerror(errno) +
                    "; it is looked for again when its source opens.";
        return read;
    }
    struct stat info {};
    std::string text;
    int err = 0;
    if (::fstat(fd, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        read.What = SumFileRead::Status::Skipped;
        read.Note = "The sum file " + Quoted(path) + " is not a plain file; it is not used.";
    } else if (info.st_size > kMaxSumFileBytes) {
        read.What = SumFileRead::Status::Skipped;
        read.Note = "The sum file " + Quoted(path) + " is too large (" +
                    std::to_string(info.st_size) +
                    " bytes) to be a list of checksums; it is "
                    "not used.";
    } else {
        // One byte more than the limit tells a file that grew since fstat.
        text.resize(static_cast<size_t>(kMaxSumFileBytes) + 1);
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        if (err == 0 && got > static_cast<size_t>(kMaxSumFileBytes)) {
            read.What = SumFileRead::Status::Skipped;
            read.Note = "The sum file " + Quoted(path) +
                        " is too large to be a list of "
                        "checksums; it is not used.";
        }
    }
    ::close(fd);
    if (err != 0) {
        read.What = SumFileRead::Status::Unreadable;
        read.Note = "The sum file " + Quoted(path) + " cannot be read: " + std::strerror(err) +
                    "; it is looked for again when its source opens.";
        return read;
    }
    if (read.What == SumFileRead::Status::Skipped) return read;
    if (text.find('\0') != std::string::npos) {
        read.What = SumFileRead::Status::Skipped;
        read.Note = "The sum file " + Quoted(path) + " is not a text file; it is not used.";
        return read;
    }
    const SumListing listing = ParseSumText(text, fileName, bareLineCounts);
    if (listing.Contradicts) {
        read.What = SumFileRead::Status::Skipped;
        read.Note = "The sum file " + Quoted(path) + " lists " + Quoted(std::string(fileName)) +
                    " with two different checksums; it is not used.";
        return read;
    }
    if (!listing.Digest) {
        read.What = SumFileRead::Status::NotListed;
        return read;
    }
    read.What = SumFileRead::Status::Listed;
    read.Digest = listing.Digest;
    read.Digest->From = path;
    return read;
}

}  // namespace

SumFileRead ReadSumFile(const std::string& path, std::string_view fileName, bool bareLineCounts) {
    const int fd = ::open(path.c_str(), kSumFileFlags);
    return ReadOpenedSumFile(fd, path, fileName, bareLineCounts);
}

std::vector<std::string> SumFileCandidates(const std::string& folder, const std::string& fileName) {
    const std::string dir = folder.empty() ? "." : folder;
    std::vector<std::string> paths;
    for (const char* list : {"SHA256SUMS", "sha256sums", "SHA512SUMS", "sha512sums"})
        paths.push_back(JoinPath(dir, list));
    for (const char* suffix : {".sha256", ".SHA256", ".sha512", ".SHA512"})
        paths.push_back(JoinPath(dir, fileName + suffix));
    return paths;
}

namespace {

// The names in a folder, from one listing (a round trip or two on a share,
// where opening each candidate costs one each); nothing when it cannot be
// listed. `dirFd`: the folder, open (not taken over).
std::optional<std::set<std::string>> ListFolder(int dirFd) {
    // A copy of the descriptor, no new open: one round trip less on a share.
    const int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0) ::close(own);
        return std::nullopt;
    }
    std::set<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
    const bool whole = errno == 0;
    ::closedir(dir);
    if (!whole) return std::nullopt;
    return names;
}

}  // namespace

SumSearch SearchSumFiles(const SourcePath& folder, const std::string& fileName) {
    SumSearch search;
    const std::vector<std::string> candidates = SumFileCandidates(folder.Path, fileName);
    // A folder run's folder is reached from its row's folder, never through
    // a link; a single file's folder is taken as given.
    const int dirFd =
        folder.Tree ? OpenInTree(*folder.Tree, O_RDONLY | O_DIRECTORY)
                    : ::open(folder.Path.empty() ? "." : folder.Path.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 && folder.Tree) {
        // Its files do not open either: looked at again once one does.
        search.LookAgain = true;
        return search;
    }
    // Only the names the folder lists are opened. A folder that cannot be
    // listed (no read right, or a share that is down) has each name tried.
    const std::optional<std::set<std::string>> listed =
        dirFd < 0 ? std::nullopt : ListFolder(dirFd);
    // The first four are lists of many files; the rest are named for this one.
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string name = FileNamePart(candidates[i]);
        if (listed && listed->count(name) == 0) continue;
        // A sum file's line about itself was written while it was being
        // written ("sha256sum * > SHA256SUMS"): it is never a checksum.
        if (name == fileName) continue;
        SumFileRead read;
        if (folder.Tree) {
            // Inside a folder run only plain files are sum files: a link
            // could lead out of the folder.
            const int fd = ::openat(dirFd, name.c_str(), kSumFileFlags | O_NOFOLLOW);
            if (fd < 0 && errno == ELOOP) {
                read.What = SumFileRead::Status::Skipped;
                read.Note = "The sum file " + Quoted(candidates[i]) +
                            " is a link; in a folder only plain files are read as sum files, so "
                            "it is not used.";
            } else {
                read = ReadOpenedSumFile(fd, candidates[i], fileName, i >= 4);
            }
        } else {
            read = ReadSumFile(candidates[i], fileName, i >= 4);
        }
        if (read.Digest) search.Found.push_back(*read.Digest);
        if (!read.Note.empty()) search.Notes.push_back(read.Note);
        if (read.What == SumFileRead::Status::Unreadable) search.LookAgain = true;
    }
    if (dirFd >= 0) ::close(dirFd);
    return search;
}

SourcePath SumFolderOf(const SourcePath& source) {
    SourcePath folder(FolderPart(source.Path));
    if (source.Tree) folder.Tree = FolderOfSpot(*source.Tree);
    return folder;
}

std::string DigestConflictText(const JobDigest& first, const JobDigest& second,
                               const std::string& fileName) {
    std::string firstOrigin = DigestOrigin(first);
    firstOrigin[0] = static_cast<char>(firstOrigin[0] == 't' ? 'T' : firstOrigin[0]);
    return firstOrigin + " and " + DigestOrigin(second) + " give different " +
           DigestName(first.Kind) + " checksums for " + Quoted(fileName) + " (" +
           first.Hex.substr(0, 16) + "... and " + second.Hex.substr(0, 16) +
           "...), so Tavrel cannot tell which file is the right one. Remove or correct the "
           "wrong one, then press Go again.";
}

std::string SumFileChangedText(const JobDigest& taken, const JobDigest& now,
                               const std::string& fileName) {
    return std::string("The ") + DigestName(taken.Kind) + " checksum that this job took from " +
           Quoted(taken.From) + " for " + Quoted(fileName) + " (" + taken.Hex.substr(0, 16) +
           "...) is not the one that file gives now (" + now.Hex.substr(0, 16) +
           "...): the sum file has changed since.";
}

std::string SourcesDifferFromDigestText(const JobDigest& digest) {
    return "The sources back every block of the file, so the file as the sources hold it does "
           "not match " +
           DescribeDigest(digest) +
           ": reading the blocks again cannot help. The checksum may be for another version of "
           "the file, or every source holds the same wrong bytes.";
}

DigestChoice ChooseDigest(const std::optional<JobDigest>& known,
                          const std::vector<JobDigest>& found, const std::string& fileName,
                          bool takeChangedSumFile) {
    DigestChoice choice;
    std::optional<JobDigest> kept = known;
    // The sum file the job's checksum came from speaks for itself first.
    if (kept && !DigestGiven(*kept)) {
        for (const JobDigest& digest : found) {
            if (digest.From != kept->From || digest.Kind != kept->Kind || digest.Hex == kept->Hex)
                continue;
            if (takeChangedSumFile) {
                kept = digest;
                break;
            }
            choice.Conflict = SumFileChangedText(*kept, digest, fileName);
            choice.Trouble = DigestTrouble::SumFileChanged;
            choice.Changed = digest;
            return choice;
        }
    }
    std::vector<JobDigest> all;
    if (kept) all.push_back(*kept);
    all.insert(all.end(), found.begin(), found.end());
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            if (all[i].Kind == all[j].Kind && all[i].Hex != all[j].Hex) {
                choice.Conflict = DigestConflictText(all[i], all[j], fileName);
                return choice;
            }
        }
    }
    if (kept) {
        choice.Digest = kept;
        return choice;
    }
    for (DigestKind kind : {DigestKind::Sha256, DigestKind::Sha512}) {
        for (const JobDigest& digest : found) {
            if (digest.Kind == kind) {
                choice.Digest = digest;
                return choice;
            }
        }
    }
    return choice;
}

}  // namespace tavrel
