// Sum files: the lists that sha256sum and sha512sum write ("<hex>  name",
// "<hex> *name" for binary mode, or the BSD "SHA256 (name) = <hex>" form),
// and the ones published beside a download (SHA256SUMS, name.sha256...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Digest.h"
#include "FileLayer.h"

namespace tavrel {

// A sum file larger than this is not read: no real list of checksums is, and
// reading it could hold Go up on a slow share.
inline constexpr int64_t kMaxSumFileBytes = 1 << 20;

// What a sum file's text says about one file name.
struct SumListing {
    std::optional<JobDigest> Digest;  // the first line for the name (From left empty)
    bool Contradicts = false;         // another line gives the name another checksum
};

// Lines name the file as it is or as "./name"; a UTF-8 byte-order mark,
// CRLF line ends, comments and lines for other names are fine. With `bareLineCounts` (a file named after
// the file, such as name.sha256), a line with a checksum alone counts too.
SumListing ParseSumText(std::string_view text, std::string_view fileName, bool bareLineCounts);

// Reading one sum file.
struct SumFileRead {
    enum class Status {
        Missing,     // no such file
        NotListed,   // read, but no line for the name
        Listed,      // Digest holds the checksum, From the sum file's path
        Skipped,     // not a plain file, too large, not text, or contradicting itself: Note
        Unreadable,  // could not be opened or read (a share that is down): Note
    };
    Status What = Status::Missing;
    std::optional<JobDigest> Digest;
    std::string Note;  // a sentence
};
SumFileRead ReadSumFile(const std::string& path, std::string_view fileName, bool bareLineCounts);

// The sum files looked for in a source's folder that may list `fileName`.
std::vector<std::string> SumFileCandidates(const std::string& folder, const std::string& fileName);

// Every sum file in the folder that lists the file; a sum file is never
// read for a checksum of itself. The folder is listed
// once and only the candidates it holds are opened (each open of a missing
// name is a round trip on a share). A folder run's folder is opened from its
// row's folder as its files are, and only plain files in it are read.
struct SumSearch {
    std::vector<JobDigest> Found;
    std::vector<std::string> Notes;  // files skipped, and why
    bool LookAgain = false;          // a file could not be read: look again later
};
SumSearch SearchSumFiles(const SourcePath& folder, const std::string& fileName);

// The folder whose sum files may list the source: the path's folder part,
// and below its row's folder for a folder run's file.
SourcePath SumFolderOf(const SourcePath& source);

// The checksum a job checks: the one it knows (given, or kept in its
// section) and the ones found must agree, kind by kind. With none known, the
// first SHA-256 found is taken, else the first SHA-512.
// A known checksum that came from a sum file which now gives another one is
// a conflict of its own (Trouble says so): the file was corrected, or
// replaced. With `takeChangedSumFile` the sum file's new checksum is taken.
struct DigestChoice {
    std::optional<JobDigest> Digest;
    std::string Conflict;  // two that disagree, named; empty when they agree
    DigestTrouble Trouble = DigestTrouble::None;
    // For SumFileChanged: what the sum file gives now.
    std::optional<JobDigest> Changed;
};
DigestChoice ChooseDigest(const std::optional<JobDigest>& known,
                          const std::vector<JobDigest>& found, const std::string& fileName,
                          bool takeChangedSumFile = false);

// The sentence that names two checksums that disagree.
std::string DigestConflictText(const JobDigest& first, const JobDigest& second,
                               const std::string& fileName);
// The sentence for a sum file that gives another checksum than the one the
// job took from it.
std::string SumFileChangedText(const JobDigest& taken, const JobDigest& now,
                               const std::string& fileName);
// The sentences for a file that does not match its checksum while the
// sources back every block of it: the sources themselves do not match, so
// reading the blocks again cannot help.
std::string SourcesDifferFromDigestText(const JobDigest& digest);

}  // namespace tavrel
