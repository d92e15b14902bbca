/*
 * Merges the listings of several source folders into one copy plan, then adds the checksums that
 * sum files in the tree give. PlanFolder takes the files from the first listing that opened and
 * looks up each path in all rows; FindTreeChecksums must come after it, since it works on the
 * plan's files, rows and refusals. A file that cannot be copied stays in the plan with its Refusal
 * set, and the first reason found is kept because later checks pass over refused files.
 */
#include "FolderPlan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "BoundedTasks.h"
#include "FileNameCase.h"
#include "PathParts.h"
#include "SumFiles.h"

namespace tavrel {

namespace {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The first part of `relPath` (a folder or the file itself) whose name,
// folded, is already taken by another spelling; empty when none is.
class CaseClashes {
public:
    // Each round looks at the path from its start up to the next slash, not at the bare name, so
    // equal names in different folders do not clash. After "Docs/a.txt", the path "docs/b.txt"
    // stops at its first part and returns "Docs". The call also records the spellings it passes,
    // so the order of the files decides which one is kept and which is refused.
    std::string Clash(const std::string& relPath) {
        size_t from = 0;
        for (;;) {
            const size_t slash = relPath.find('/', from);
            const std::string part = relPath.substr(0, slash);
            const auto [it, added] = seen_.emplace(FoldFileName(part), part);
            if (!added && it->second != part) return it->second;
            // Without a further slash, the part just checked was the whole path, the file itself.
            if (slash == std::string::npos) return {};
            from = slash + 1;
        }
    }

private:
    std::map<std::string, std::string> seen_;  // folded path -> first spelling
};

// A sum file's text, or nothing when it cannot be read whole.
std::optional<std::string> ReadSmallFile(const TreeSpot& spot) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that took the file's place, and O_NOCTTY
    // keeps a terminal from becoming the process's own; the fstat below then turns away what is
    // not a regular file.
    const int fd = OpenInTree(spot, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != spot.ListedSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        // A file can grow after the fstat, so the limit is tested on what was really read. The
        // text may pass it by at most one buffer before the read is given up.
        if (static_cast<int64_t>(text.size()) > kMaxSumFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

bool IsTreeSumFile(const std::string& relPath) {
    const std::string name = FileNamePart(relPath);
    return name == "SHA256SUMS" || name == "SHA512SUMS";
}

}  // namespace

FolderPlan PlanFolder(const std::vector<std::string>& rows,
                      const std::vector<FolderListing>& listings, bool ignoresCase) {
    FolderPlan plan;
    // The value listings.size() stands for "no row opened yet"; the first opened row replaces it
    // and later ones leave it alone.
    size_t listed = listings.size();
    for (size_t i = 0; i < listings.size(); ++i) {
        if (listings[i].Opened) {
            if (listed == listings.size()) listed = i;
        } else {
            plan.Notes.push_back("Source " + std::to_string(i + 1) + " is not read: " +
                                 listings[i].Problem);
        }
    }
    if (listed == listings.size()) {
        plan.Problem = "None of the source folders could be listed.";
        for (const std::string& note : plan.Notes) plan.Problem += " " + note;
        return plan;
    }
    plan.ListedRow = listed;
    plan.Folders = listings[listed].Folders;
    plan.FolderStamps = listings[listed].Stamps;
    for (const std::string& note : listings[listed].Notes)
        plan.Notes.push_back("In " + Quoted(rows[listed]) + ": " + note);

    // Each other row's files by path, for the look-ups below.
    std::vector<std::map<std::string, const FolderEntry*>> entries(listings.size());
    // The maps point into `listings`, which has to stay unchanged while they are in use.
    for (size_t i = 0; i < listings.size(); ++i)
        for (const FolderEntry& entry : listings[i].Files) entries[i][entry.RelPath] = &entry;

    // Every name that the tree takes, to tell a file whose .tmp would stand
    // on another's place.
    const auto fold = [ignoresCase](const std::string& path) {
        return ignoresCase ? FoldFileName(path) : path;
    };
    // Filled completely before any file is judged, so a clash with a .tmp name is found whichever
    // of the two is listed first.
    std::set<std::string> taken;
    for (const FolderEntry& entry : listings[listed].Files) taken.insert(fold(entry.RelPath));
    for (const std::string& folder : listings[listed].Folders) taken.insert(fold(folder));

    CaseClashes clashes;
    for (const FolderEntry& entry : listings[listed].Files) {
        FolderFile file;
        file.RelPath = entry.RelPath;
        file.Size = entry.Size;
        file.Mode = entry.Mode;
        // Collects only the rows that disagree with the listed one. With 100 bytes in source 1 and
        // 90 in source 3 it becomes ", 90 bytes in source 3", which the refusal puts after "100
        // bytes in source 1".
        std::string differ;
        for (size_t i = 0; i < listings.size(); ++i) {
            const auto found = entries[i].find(entry.RelPath);
            // A row without the file is no conflict; the file is just not read from there.
            if (found == entries[i].end()) continue;
            if (found->second->Size != entry.Size)
                differ += ", " + std::to_string(found->second->Size) + " bytes in source " +
                          std::to_string(i + 1);
            // These three lists grow together, so one index means the same row in each of them.
            file.Rows.push_back(i);
            file.RowLinks.push_back(found->second->LinkedTo);
            file.SourceTimes.push_back(found->second->ModifiedNs);
        }
        // The order matters: a file refused for its size or by FolderFileProblem never reaches
        // Clash, so its spelling is not recorded and cannot cause the refusal of another file.
        if (!differ.empty()) {
            file.Refusal = "The sources hold it in different sizes (" +
                           std::to_string(entry.Size) + " bytes in source " +
                           std::to_string(listed + 1) + differ + ").";
        } else if (std::string problem = FolderFileProblem(JoinPath(rows[listed], entry.RelPath));
                   !problem.empty()) {
            file.Refusal = std::move(problem);
        } else if (const std::string other = ignoresCase ? clashes.Clash(entry.RelPath) : "";
                   !other.empty()) {
            file.Refusal = "Its name differs only in case from " + Quoted(other) +
                           ", and the data folder does not tell such names apart.";
        } else if (const std::string tmp = TmpPathOf(entry.RelPath);
                   taken.count(fold(tmp)) != 0) {
            // While it is copied, its partial file would stand where the
            // other one lands.
            file.Refusal = "While it is copied, its partial data is kept in " + Quoted(tmp) +
                           ", which is the name of another file or folder in the source "
                           "folder. Rename one of the two in the source folders, then press "
                           "Go again.";
        }
        plan.Files.push_back(std::move(file));
    }
    return plan;
}

void FindTreeChecksums(FolderPlan& plan, const std::string& listedRoot,
                       std::chrono::milliseconds wait) {
    // The two lists run in step: the result at index s belongs to sumFiles[s].
    std::vector<std::string> sumFiles;
    std::vector<std::function<std::optional<std::string>()>> tasks;
    for (const FolderFile& file : plan.Files) {
        if (!IsTreeSumFile(file.RelPath) || !file.Refusal.empty()) continue;
        sumFiles.push_back(file.RelPath);
        // The link target must be the one seen in the listed row, since the file is opened under
        // that row's root; the loop finds its place in Rows, which need not be the first.
        TreeSpot spot{listedRoot, file.RelPath, file.Size, std::nullopt};
        for (size_t r = 0; r < file.Rows.size() && r < file.RowLinks.size(); ++r)
            if (file.Rows[r] == plan.ListedRow) spot.LinkedTo = file.RowLinks[r];
        // Captured by value, because the task runs after this round's `spot` is gone.
        tasks.push_back([spot] { return ReadSmallFile(spot); });
    }
    if (sumFiles.empty()) return;
    // One deadline covers all the sum files together, not each in turn.
    const auto texts = RunBounded<std::optional<std::string>>(
        std::move(tasks), std::chrono::steady_clock::now() + wait);

    for (size_t s = 0; s < sumFiles.size(); ++s) {
        const std::string sumPath = JoinPath(listedRoot, sumFiles[s]);
        // The outer optional is empty when RunBounded has no result, the inner one when
        // ReadSmallFile gave up. Either way the files stay in the plan and only lose these
        // checksums.
        if (!texts[s] || !*texts[s]) {
            plan.Notes.push_back("The sum file " + Quoted(sumPath) +
                                 " could not be read (or is larger than " +
                                 std::to_string(kMaxSumFileBytes) + " bytes); its files are "
                                 "copied without its checksums.");
            continue;
        }
        const std::string& text = **texts[s];
        const std::string dir = DirOf(sumFiles[s]);
        for (FolderFile& file : plan.Files) {
            // A sum file is not checked against itself, but another sum file may still give it a
            // checksum.
            if (!file.Refusal.empty() || file.RelPath == sumFiles[s]) continue;
            // The name the sum file uses: the path below the sum file's folder.
            if (!dir.empty() && file.RelPath.compare(0, dir.size() + 1, dir + "/") != 0) continue;
            // For "docs/SHA256SUMS" the file "docs/img/a.png" is looked up as "img/a.png". The
            // slash in the test above keeps "docs2/a.png" out.
            const std::string name = dir.empty() ? file.RelPath : file.RelPath.substr(dir.size() + 1);
            const SumListing listing = ParseSumText(text, name, false);
            if (!listing.Digest) continue;
            JobDigest digest = *listing.Digest;
            digest.From = sumPath;
            if (listing.Contradicts) {
                file.Refusal = "The sum file " + Quoted(sumPath) +
                               " gives it two different checksums.";
            } else if (file.Digest && file.Digest->Kind == digest.Kind &&
                       file.Digest->Hex != digest.Hex) {
                // Only digests of the same kind can be compared, so a SHA-256 and a SHA-512 for
                // one file are no conflict.
                file.Refusal = DigestConflictText(*file.Digest, digest, file.RelPath);
            } else if (!file.Digest || digest.Kind == DigestKind::Sha256) {
                // A SHA-256 takes the place of a SHA-512 found earlier, while a SHA-512 is taken
                // only when the file has no digest yet. So when both kinds are given, SHA-256 is
                // kept whatever the order of the sum files.
                file.Digest = digest;
            }
        }
    }
}

}  // namespace tavrel
