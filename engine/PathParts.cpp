/*
 * Splits and joins paths as plain text, and tests whether a path or target name can be kept by the
 * job file. No function here touches the disk. The two Problem functions return a ready sentence
 * for the first rule broken, or empty text when none is.
 */
#include "PathParts.h"

#include <climits>

namespace tavrel {

namespace {

constexpr std::string_view kJobFileName = "tavrel.ini";
constexpr std::string_view kTmpSuffix = ".tmp";

// Folds only A to Z; other bytes, such as those of UTF-8 letters, must match exactly.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace

// "/mnt/a.bin" gives "a.bin"; a path ending in a slash gives empty text, which TargetNameProblem
// refuses.
std::string FileNamePart(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps the trailing slash, so this and FileNamePart put together give the path back; without a
// slash it is empty.
std::string FolderPart(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view()
                                                       : path.substr(0, slash + 1));
}

std::string StoredPathProblem(std::string_view path, std::string_view what) {
    if (path.find_first_of("\r\n") != std::string_view::npos)
        return std::string(what) + " contains a line break.";
    // The job file trims blanks around a value, so such a path would read
    // back as another one (and its file name would no longer match "fname").
    constexpr std::string_view kBlanks = " \t\v\f";
    // An empty path passes; the test for it guards front() and back().
    if (!path.empty() && (kBlanks.find(path.front()) != std::string_view::npos ||
                          kBlanks.find(path.back()) != std::string_view::npos))
        return std::string(what) + " begins or ends with a blank.";
    if (path.size() > kMaxStoredPathBytes)
        return std::string(what) + " is longer than " + std::to_string(kMaxStoredPathBytes) +
               " bytes.";
    return {};
}

std::string TargetNameProblem(std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    // Must come first, since front() and back() below need at least one character.
    if (name.empty()) return "The first source's path does not end in a file name.";
    if (name == "." || name == "..")
        return "The first source's file name " + quoted + " is not a file name.";
    // Leaves room for ".tmp" in the temporary file's name: with Linux's NAME_MAX of 255, 251 bytes
    // pass and 252 do not.
    if (name.size() > NAME_MAX - kTmpSuffix.size())
        return "The first source's file name is longer than " +
               std::to_string(NAME_MAX - kTmpSuffix.size()) + " bytes.";
    if (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t')
        return "The first source's file name " + quoted +
               " begins or ends with a blank, which the job file cannot keep.";
    // Compared without case, so "Tavrel.INI" is refused too.
    if (EqualsAsciiNoCase(name, kJobFileName))
        return "The first source's file name " + quoted + " is the job file's own name.";
    return {};
}

// Adds a slash only where one is needed: "/a" and "x" give "/a/x", "/" and "x" give "/x", and an
// empty dir leaves "x" relative.
std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace tavrel
