#include "OtherJobTmps.h"

#include <cstdlib>
#include <memory>

#include "JobFile.h"
#include "PathParts.h"

namespace tavrel {

namespace {

constexpr const char* kJobFileName = "tavrel.ini";

// The folder of the path as given, and the folder of the file it leads to
// when a symbolic link leads elsewhere.
std::vector<std::string> FoldersOf(const std::string& path) {
    std::vector<std::string> folders{FolderPart(path)};
    if (folders.front().empty()) folders.front() = "./";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                     &std::free);
    if (real) {
        const std::string folder = FolderPart(real.get());
        if (folder != folders.front()) folders.push_back(folder);
    }
    return folders;
}

std::optional<JobTmp> JobTmpIn(FileLayer& files, const std::string& folder,
                               const FileFacts& opened) {
    const std::string iniPath = JoinPath(folder, kJobFileName);
    if (files.KindOf(iniPath) != PathKind::RegularFile) return std::nullopt;
    // Reads only: the store touches no file until it is written to.
    JobFile jobs(iniPath);
    for (const std::string& section : jobs.ReadSections()) {
        if (section.rfind("job_", 0) != 0) continue;
        const std::string fileName = jobs.ReadString(section, "fname", "");
        if (!TargetNameProblem(fileName).empty()) continue;
        JobTmp tmp;
        tmp.Path = JoinPath(folder, fileName) + ".tmp";
        tmp.Job = "Job_" + section.substr(4);
        if (files.FactsAt(tmp.Path, tmp.Facts) == 0 && opened.SameFileAs(tmp.Facts)) return tmp;
    }
    return std::nullopt;
}

}  // namespace

std::optional<JobTmp> OtherJobTmpOf(FileLayer& files, const std::string& path,
                                    const FileFacts& opened) {
    for (const std::string& folder : FoldersOf(path))
        if (std::optional<JobTmp> tmp = JobTmpIn(files, folder, opened)) return tmp;
    return std::nullopt;
}

std::string OtherJobTmpText(const JobTmp& tmp) {
    std::string folder = FolderPart(tmp.Path);
    if (folder.size() > 1) folder.pop_back();
    return "is the temporary file \"" + tmp.Path + "\" of the saved job " + tmp.Job +
           " in the data folder \"" + folder + "\"";
}

}  // namespace tavrel
