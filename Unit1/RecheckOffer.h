// The way out that the window offers when the assembled file does not match
// its checksum: read the recorded blocks again from the job's sources, drop
// the records that no majority of them backs, and copy those blocks again.
#pragma once

#include <QString>
#include <string>

class QWidget;

namespace tavrel {

class FileLayer;
class JobFile;

struct RecheckOfferInput {
    QString Mismatch;  // what the end of the run said
    JobFile* Jobs = nullptr;
    std::string Section;  // the saved job whose .tmp does not match
    std::string DataDir;
    FileLayer* Files = nullptr;  // null: the real one
    // Two or more different sources: the blocks are copied again with
    // Compare sources on, so that two of them must agree on each.
    bool CanCompare = false;
};

enum class RecheckChoice {
    Closed,     // nothing more to do now
    CopyAgain,  // records were dropped and the user asked to copy those blocks again
};

// Shows the mismatch and offers the recheck. When taken, the recheck runs in
// a thread of its own behind a box that can stop it (never before its reads
// are in), and a last box says what it found.
RecheckChoice OfferRecheck(QWidget* parent, const RecheckOfferInput& input);

}  // namespace tavrel
