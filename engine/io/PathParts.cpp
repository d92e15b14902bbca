#include "PathParts.h"

#include <climits>

#include "IniText.h"

namespace tavrel {

namespace {

constexpr std::string_view kJobFileName = "tavrel.ini";
constexpr std::string_view kTmpSuffix = ".tmp";

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    return FoldIniName(a) == FoldIniName(b);
}

bool EndsWithAsciiNoCase(std::string_view text, std::string_view end) {
    return text.size() >= end.size() &&
           EqualsAsciiNoCase(text.substr(text.size() - end.size()), end);
}

// The job file drops these around a value, so a name that begins or ends with
// one would read back as another name.
bool HasBlankAtAnEnd(std::string_view text) {
    return !text.empty() && (IsIniBlank(text.front()) || IsIniBlank(text.back()));
}

}  // namespace

std::string FileNamePart(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
    size_t slash = path.rfind('/');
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

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace tavrel
