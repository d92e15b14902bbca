// The job section's header as Go reads and writes it: the size in two
// signed halves, the settings, the file name, and whether Go keeps the
// section's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "FileNameCase.h"
#include "SourceProbe.h"

namespace tavrel {

class JobFile;
class FileLayer;
struct StartInput;

struct SizeHalves {
    int32_t Low = 0;
    int32_t High = 0;
};
SizeHalves Halves(int64_t size);

// A resumed job's header and source keys usually hold these very values
// already; rewriting them would cost a full rewrite of a job file that can
// hold 65536 records, per key.
void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    std::string_view value);
void WriteIfChanged(JobFile& jobs, const std::string& section, std::string_view key,
                    int32_t value);

bool HeaderHoldsSize(JobFile& jobs, const std::string& section, int64_t size);

// "1000 bytes", from the header's two halves.
std::string SavedSizeText(JobFile& jobs, const std::string& section);

// Whether Go keeps the section's records: records of another size or
// another file name describe another .tmp.
bool SectionKept(JobFile& jobs, const std::string& section, int64_t jobSize,
                 const std::string& fileName, const FileNames& names);

// Erases the section unless Go keeps it, then writes every header key.
void WriteHeader(JobFile& jobs, const std::string& section, const StartInput& input,
                 int64_t jobSize, const std::string& fileName, const FileNames& names);

// A run that died between the rename and the erase left its section with
// every block recorded, no .tmp, and the finished file in place.
bool FinishedEarlier(FileLayer& files, JobFile& jobs, const std::string& section,
                     const std::string& fileName, const FileNames& names, const JobPaths& paths,
                     int64_t jobSize, uint32_t blockBytes);

}  // namespace tavrel
