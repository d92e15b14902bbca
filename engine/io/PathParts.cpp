/*
 * Takes paths apart, joins them, and says in a sentence why a path or name cannot be used. Each
 * check returns at its first failing test, and empty text means there is no objection. TmpPathOf
 * builds on FolderPart, FileNamePart and TmpNameOf, so a temporary file lands beside its final
 * file. Apart from RealPath, everything here works on the text alone and never asks the disk.
 */
#include "PathParts.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "IniText.h"

namespace tavrel {

namespace {

constexpr std::string_view kJobFileName = "tavrel.ini";
// TmpNameOf measures with this length but writes ".tmp" out itself, so the two must change
// together.
constexpr std::string_view kTmpSuffix = ".tmp";

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    return FoldIniName(a) == FoldIniName(b);
}

bool EndsWithAsciiNoCase(std::string_view text, std::string_view end) {
    // The size test comes first: for a shorter text the subtraction would wrap around and substr
    // would throw.
    return text.size() >= end.size() &&
           EqualsAsciiNoCase(text.substr(text.size() - end.size()), end);
}

// The job file drops these around a value, so a name that begins or ends with
// one would read back as another name.
bool HasBlankAtAnEnd(std::string_view text) {
    // front() and back() are undefined on an empty view, so emptiness is ruled out first.
    return !text.empty() && (IsIniBlank(text.front()) || IsIniBlank(text.back()));
}

}  // namespace

std::string FileNamePart(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
    size_t slash = path.rfind('/');
    // The slash stays, so folder part plus name part give the path back: "/a" splits into "/" and
    // "a".
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash + 1));
}

std::string StoredPathProblem(std::string_view path, std::string_view what) {
    if (path.find_first_of("\r\n") != std::string_view::npos)
        return std::string(what) + " contains a line break.";
    // Its file name would no longer match "fname" either.
    if (HasBlankAtAnEnd(path)) return std::string(what) + " begins or ends with a blank.";
    if (path.size() > kMaxStoredPathBytes)
        return std::string(what) + " is longer than " + std::to_string(kMaxStoredPathBytes) +
               " bytes.";
    return {};
}

std::string TargetNameProblem(std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (name.empty()) return "The first source's path does not end in a file name.";
    if (name == "." || name == "..")
        return "The first source's file name " + quoted + " is not a file name.";
    // The temporary name must fit as well: with a NAME_MAX of 255, the longest name let through
    // has 251 bytes.
    if (name.size() > NAME_MAX - kTmpSuffix.size())
        return "The first source's file name is longer than " +
               std::to_string(NAME_MAX - kTmpSuffix.size()) + " bytes.";
    if (HasBlankAtAnEnd(name))
        return "The first source's file name " + quoted +
               " begins or ends with a blank, which the job file cannot keep.";
    if (EqualsAsciiNoCase(name, kJobFileName))
        return "The first source's file name " + quoted + " is the job file's own name.";
    // Every job for a name N keeps its data in N.tmp: a finished file whose
    // name ends so could be taken for another job's temporary file.
    if (EndsWithAsciiNoCase(name, kTmpSuffix))
        return "The first source's file name " + quoted +
               " ends in \".tmp\", the ending of Tavrel's temporary files. List the first "
               "source under another name.";
    return {};
}

std::string FolderFileProblem(std::string_view path) {
    const std::string name = FileNamePart(path);
    if (name.empty() || name == "." || name == "..")
        return "Its path \"" + std::string(path) + "\" does not end in a file name.";
    // The full NAME_MAX is allowed here, unlike in TargetNameProblem, because TmpNameOf shortens a
    // name that leaves no room for the suffix.
    if (name.size() > NAME_MAX)
        return "Its name is longer than " + std::to_string(NAME_MAX) + " bytes.";
    if (path.find_first_of("\r\n") != std::string_view::npos)
        return "Its path contains a line break, which the job file cannot keep.";
    if (path.size() > kMaxStoredPathBytes)
        return "Its path is longer than " + std::to_string(kMaxStoredPathBytes) + " bytes.";
    return {};
}

std::string TmpNameOf(std::string_view name) {
    if (name.size() + kTmpSuffix.size() <= NAME_MAX) return std::string(name) + ".tmp";
    // The hash runs over the whole name, not just the part that is kept, so long names that differ
    // only near their end still get different marks, barring a hash collision.
    uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Room for "~", 16 hex digits and the closing null; the null is why the length below is sizeof
    // mark - 1.
    char mark[18];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(hash));
    // With a NAME_MAX of 255 this is 255 - 4 - 17 = 234. Reading name[keep] stays in bounds, as
    // only names over 251 bytes get here. If that byte continues a character, the cut moves back
    // to the character's first byte, which is then left out too.
    size_t keep = NAME_MAX - kTmpSuffix.size() - (sizeof mark - 1);
    // Never half a UTF-8 character: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(name.substr(0, keep)) + mark + ".tmp";
}

std::string TmpPathOf(std::string_view finalPath) {
    return FolderPart(finalPath) + TmpNameOf(FileNamePart(finalPath));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    // An empty dir gets no slash, as that would turn a relative name into an absolute path.
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::string RelPathProblem(const std::string& relPath) {
    if (relPath.empty()) return "The path is empty.";
    if (relPath.front() == '/') return "The path \"" + relPath + "\" is absolute.";
    // The bound includes size() so that a trailing slash is caught: "a/" leaves from at 2, which
    // gives one more, empty part. For "a/b" from ends at 4, past the size of 3, and the loop
    // stops.
    for (size_t from = 0; from <= relPath.size();) {
        const size_t slash = std::min(relPath.find('/', from), relPath.size());
        const std::string_view part(relPath.data() + from, slash - from);
        if (part.empty() || part == "." || part == "..")
            return "The path \"" + relPath + "\" would leave its folder.";
        from = slash + 1;
    }
    return {};
}

std::string DirOf(const std::string& relPath) {
    const size_t slash = relPath.rfind('/');
    return slash == std::string::npos ? std::string() : relPath.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result itself, so it must be freed here. It
    // fails when a part of the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

}  // namespace tavrel
