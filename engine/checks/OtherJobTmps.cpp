#include "OtherJobTmps.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "FolderJob.h"
#include "JobFile.h"
#include "PathParts.h"
#include "SavedJobs.h"

namespace tavrel {

namespace {

constexpr const char* kJobFileName = "tavrel.ini";

// The folder above `path` ("a/b/" above "a/b/c"), or empty text at the top.
std::string ParentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return {};
    std::string parent = FolderPart(path);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

bool EndsInTmp(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return end == ".tmp";
}

// The folder of the path as given (a bare name's is the working folder)
// and that of its real path; when either name ends in ".tmp", as every
// job's .tmp does, every folder above them too. Each once, nearest first.
// A file of another name is looked up only beside a job file: a share
// answers each look at a folder with a round trip.
std::vector<std::string> FoldersAbove(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                     &std::free);
    const int levels = EndsInTmp(FileNamePart(path)) || (real && EndsInTmp(FileNamePart(real.get())))
                           ? kJobFolderLevels
                           : 1;
    std::vector<std::string> folders;
    std::set<std::string> seen;
    const auto walkUp = [&](const std::string& from) {
        std::string folder = ParentOf(from);
        if (folder.empty()) folder = ".";
        for (int level = 0; level < levels; ++level) {
            if (seen.insert(folder).second) folders.push_back(folder);
            // By names only: "x/.." is not walked through; the real path is.
            const std::string name = FileNamePart(folder);
            if (folder == "/" || name == "." || name == "..") break;
            const std::string up = ParentOf(folder);
            folder = up.empty() ? "." : up;
        }
    };
    walkUp(path);
    if (real) walkUp(real.get());
    return folders;
}

void AddIfThere(FileLayer& files, std::vector<JobTmp>& tmps, std::string path,
                const std::string& section, const std::string& dataDir) {
    JobTmp tmp;
    tmp.DataDir = dataDir;
    while (tmp.DataDir.size() > 1 && tmp.DataDir.back() == '/') tmp.DataDir.pop_back();
    tmp.Path = std::move(path);
    tmp.Job = "Job_" + section.substr(4);
    if (files.FactsAt(tmp.Path, tmp.Facts) == 0) tmps.push_back(std::move(tmp));
}

}  // namespace

std::vector<JobTmp> SavedJobTmpsIn(FileLayer& files, JobFile& jobs, const std::string& dataDir) {
    std::vector<JobTmp> tmps;
    for (const std::string& section : jobs.ReadSections()) {
        if (JobSectionNumber(section) < 0) continue;
        const std::string name = jobs.ReadString(section, "fname", "");
        // A name that no run could use has no .tmp of its own.
        if (!TargetNameProblem(name).empty()) continue;
        if (!IsFolderJob(jobs, section)) {
            AddIfThere(files, tmps, TmpPathOf(JoinPath(dataDir, name)), section, dataDir);
            continue;
        }
        // A folder's job has one .tmp at a time: that of the file whose
        // blocks its file section records.
        const std::string current = CurrentFolderFile(jobs, section);
        if (!RelPathProblem(current).empty()) continue;
        AddIfThere(files, tmps, TmpPathOf(JoinPath(JoinPath(dataDir, name), current)), section,
                   dataDir);
    }
    return tmps;
}

std::optional<JobTmp> OtherJobTmpOf(FileLayer& files, const std::string& path,
                                    const FileFacts& opened) {
    for (const std::string& folder : FoldersAbove(path)) {
        const std::string iniPath = JoinPath(folder, kJobFileName);
        // Never through a link: KindOf does not follow one.
        if (files.KindOf(iniPath) != PathKind::RegularFile) continue;
        // Reads only: the store touches no file until it is written to.
        JobFile jobs(iniPath);
        for (JobTmp& tmp : SavedJobTmpsIn(files, jobs, folder))
            if (opened.SameFileAs(tmp.Facts)) return std::move(tmp);
    }
    return std::nullopt;
}

std::string OtherJobTmpText(const JobTmp& tmp) {
    return "is the temporary file \"" + tmp.Path + "\" of the saved job " + tmp.Job +
           " in the data folder \"" + tmp.DataDir + "\"";
}

}  // namespace tavrel
