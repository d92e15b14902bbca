// Compare mode's voters are files, not rows: rows that Go finds to be one
// file share a voter, and a row that first opens in its worker (down, or
// slow to answer, at Go) joins the voter whose file it turns out to be.
#pragma once

#include <string>
#include <vector>

#include "FileLayer.h"
#include "SourceRow.h"

namespace tavrel {

struct RunState;

// The voter of every row (its index among the distinct files, in list
// order, as far as their paths and the files Go opened tell); returns how
// many voters there are.
int AssignVoters(std::vector<SourceRow>& rows);

// Why compare mode cannot start with these rows, or empty text.
std::string CompareProblem(const std::vector<SourceRow>& rows);

// Every row learns its voter and the ballots start empty (no voter at all
// unless `compare`). Before the workers start.
void SetUpVotes(RunState& run, bool compare, std::vector<SourceRow>& rows);

// A worker's source has opened as `file`: `voter` becomes the voter its row
// votes as from now on. When the row's own voter is thereby gone, the
// ballots that waited only for it are settled (their blocks leave the queue
// unrecorded, as blocks no two sources agree on). When fewer than two files
// are left to vote, the run stops with the reason, and so does the text
// returned (the source is not used); else the text is empty. Takes
// QueueLock: call it without.
std::string JoinVoterOfFile(RunState& run, int& voter, const FileFacts& file);

}  // namespace tavrel
