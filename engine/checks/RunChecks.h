// What a run checks besides the sources' sizes: the checksum the finished
// file must match and its hash as the file grows, the recorded bytes that
// every source must hold, and the folders whose sum files are looked for
// again when a source there opens.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Digest.h"
#include "PrefixHasher.h"
#include "ResumeCheck.h"

namespace tavrel {

class FileLayer;
class JobFile;
struct RunState;

struct RunChecks {
    RunChecks(std::string tmpPath, int64_t totalSize, std::function<void()> wake)
        : Hash(std::move(tmpPath), totalSize, std::move(wake)) {}

    // Fixed at Go, read by every worker.
    std::string FileName;
    JobFile* Jobs = nullptr;
    std::string Section;
    std::optional<RecordedSample> Sample;  // nothing when no block is recorded
    std::vector<std::string> SampleBackers;  // the files that held its bytes at Go

    PrefixHasher Hash;

    std::mutex ChecksLock;  // guards the fields below; taken with no other lock held
    std::optional<JobDigest> Digest;
    // A sum file found during the run that disagrees with Digest: the file
    // cannot be told right, so it never takes its name.
    std::string LateConflict;
    std::set<std::string> PendingFolders;  // sum files not yet seen there
    // Sources whose bytes Go has just compared: their first open in the run
    // is not read again for it.
    std::multiset<std::string> ComparedAtGo;
    std::vector<std::string> Notes;  // for the end of the run
};

// A worker that has opened its source (of the job's size) asks whether to
// use it: not when it holds other bytes than the recorded ones, or when
// that cannot be read. Looks for the sum files of a folder that was out of
// reach at Go. Takes no lock but the checks' own.
bool CheckOpenedSource(RunChecks& checks, FileLayer& files, const SourcePath& source, int fd,
                       char* buffer, std::optional<JobDigest>& adopted);
// A checksum found beside a source during the run (`adopted` above) is
// hashed and kept in the job. Only while the run is sure to be on: a call
// given up may come back after its end.
void AdoptLateDigest(RunChecks& checks, const JobDigest& adopted);

// Whether the end of the run must wait for the hash: every block is in and
// the hasher has not caught up yet.
bool ChecksumPending(RunState& run);

// The job file's keys for a job's checksum: "digest" ("sha256:<hex>") and
// "digestfrom" (kDigestGiven or the sum file's path).
// A "digest" that is no checksum reads as none: DamagedJobDigest tells it.
std::optional<JobDigest> ReadJobDigest(JobFile& jobs, const std::string& section);
// The stored "digest" text when the key is there but holds no checksum
// (cut short, another kind, emptied by hand); nothing when it is missing or
// good.
std::optional<std::string> DamagedJobDigest(JobFile& jobs, const std::string& section);
void WriteJobDigest(JobFile& jobs, const std::string& section, const JobDigest& digest);

}  // namespace tavrel
