// The way out when a job's .tmp holds wrong bytes (its digest does not
// match): read every recorded block again from the job's sources, find the
// blocks whose bytes in the .tmp no majority of the sources backs, and drop
// their records so that the next Go copies them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "InFlightReads.h"

namespace tavrel {

class JobFile;
class FileLayer;

struct RecheckInput {
    JobFile* Jobs = nullptr;
    std::string Section;  // the saved job
    std::string DataDir;  // where its .tmp lies
    // null: the real one. A test's layer must outlive a read left hanging
    // (WaitForLookupThreads).
    FileLayer* Files = nullptr;
    // A source whose open or read has not come back by the run's read
    // deadline is given up, as a run gives it up.
    ReadPatience Patience;
    // Set from another thread to stop early; then no record is dropped.
    const std::atomic<bool>* Stop = nullptr;
};

// One recorded block that some source does not back.
struct RecheckedBlock {
    int64_t Offset = 0;
    std::vector<int> Backing;    // source rows (1-based) that hold the .tmp's bytes
    std::vector<int> Differing;  // source rows that hold other bytes
    bool Dropped = false;        // no majority of the sources read backs the .tmp
};

struct RecheckResult {
    enum class Outcome {
        Checked,  // every recorded block was read from every source that could give it
        Refused,  // nothing to check (no such job, no records, no .tmp...); Text says why
        Stopped,  // stopped early: nothing dropped
    } What = Outcome::Refused;
    int64_t BlocksChecked = 0;
    int64_t BlocksUnread = 0;              // recorded blocks that no source could give: kept
    std::vector<int> Unanswered;           // source rows given up in a call that hung
    std::vector<RecheckedBlock> Disputed;  // in ascending offset
    int64_t Dropped = 0;
    // Sentences for a person: what was checked, which sources disagreed where,
    // what was dropped.
    std::string Text;
};

// Reads the job's sources in parallel, one thread per distinct source.
// Raises EIniFileException when the records cannot be dropped (then none is).
RecheckResult RecheckJob(const RecheckInput& input);

}  // namespace tavrel
