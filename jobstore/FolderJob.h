// A folder run's saved job. It is one ordinary "Job_<n>" section, so that it
// takes one job number whatever the number of files: its "fname" is the
// folder's name, its "srcn"/"src_<i>" are the folder rows and "cs1"/"cs2"
// its settings, as every job's are, so a Load brings the folder rows back.
// Keys of its own mark it as a folder and say which files are done. The
// blocks of the file being copied are recorded in a second section,
// "FolderFile_<n>" (n spelled as the job's section spells it), an ordinary
// job section in every key, which is erased when that file is complete; it
// is no "Job_" section, so it never shows as a saved job and takes no job
// number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class JobFile;

// "1" in a job section that is a folder run.
inline constexpr std::string_view kFolderKey = "folder";

struct FolderHeader {
    std::string Name;                // the folder's name: "fname"
    std::vector<std::string> Rows;   // the folder rows: "srcn", "src_<i>"
    int32_t PauseMs = 5000;          // "cs1"
    int32_t BlockKb = 1024;          // "cs2"
    bool Compare = false;
};

// Whether the job section is a folder run's.
bool IsFolderJob(JobFile& jobs, std::string_view section);

// "FolderFile_<digits>" for "Job_<digits>", the digits exactly as the
// section spells them: where the current file's blocks go. No two jobs'
// sections give one file section.
std::string FolderFileSection(std::string_view section);

// Writes the folder job's header keys (only those that changed).
void WriteFolderHeader(JobFile& jobs, const std::string& section, const FolderHeader& header);

// The relative path of the file whose blocks FolderFileSection records, or
// empty text. Written before that section is, so it always names the file.
std::string CurrentFolderFile(JobFile& jobs, const std::string& section);
void SetCurrentFolderFile(JobFile& jobs, const std::string& section, const std::string& relPath);

// A file the run completed: its relative path and size. A file counts as
// done only when this record holds its size.
void MarkFolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath,
                        int64_t size);
bool FolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath,
                    int64_t size);
// Whether the run completed a file of that path, whatever its size.
bool FolderFileDone(JobFile& jobs, const std::string& section, const std::string& relPath);
// How many files the run knows of, and how many are done, for the saved
// jobs list ("files", "filesdone"; the done count read back is that of the
// done records).
void WriteFolderCounts(JobFile& jobs, const std::string& section, int64_t files, int64_t done);
struct FolderCounts {
    int32_t Files = 0;
    int32_t Done = 0;
};
FolderCounts ReadFolderCounts(JobFile& jobs, const std::string& section);

// Erases the folder job's two sections (the file section first).
void EraseFolderJob(JobFile& jobs, const std::string& section);

}  // namespace tavrel
