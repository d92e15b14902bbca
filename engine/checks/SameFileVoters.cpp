/*
 * Keeps one voter per distinct file, however many rows name it. AssignVoters numbers the rows;
 * CompareProblem uses it as a trial before the run, and SetUpVotes seeds run.Votes from it. Later
 * JoinVoterOfFile moves a row to the voter of the file it opened, and under QueueLock settles the
 * ballots this completes.
 */
#include "SameFileVoters.h"

#include "RunState.h"
#include "SameFile.h"

namespace tavrel {

int AssignVoters(std::vector<SourceRow>& rows) {
    std::vector<SourceFile> sources;
    sources.reserve(rows.size());
    for (const SourceRow& row : rows) sources.push_back({row.Path, row.Probed});
    const std::vector<int> files = DistinctFiles(sources);
    for (size_t i = 0; i < rows.size(); ++i) rows[i].Voter = files[i];
    return CountFiles(files);
}

std::string CompareProblem(const std::vector<SourceRow>& rows) {
    // AssignVoters writes into its rows, so the trial runs on a copy holding just the two fields
    // it reads.
    std::vector<SourceRow> copy;
    copy.reserve(rows.size());
    for (const SourceRow& row : rows) {
        SourceRow file;
        file.Path = row.Path;
        file.Probed = row.Probed;
        copy.push_back(std::move(file));
    }
    if (AssignVoters(copy) >= 2) return {};
    return "Comparing sources needs at least two different sources: a block is recorded only "
           "when two of them hold the same bytes for it. Add another copy of the file, or turn "
           "comparing off.";
}

void SetUpVotes(RunState& run, bool compare, std::vector<SourceRow>& rows) {
    run.CompareSources = compare;
    std::vector<VoterSeed> voters;
    if (compare) {
        AssignVoters(rows);
        // A voter is named by its first row, and knows the first file a row of it opened.
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto voter = static_cast<size_t>(rows[i].Voter);
            // Needs voters numbered by first appearance: with 0, 1, 0, 2 the first, second and
            // fourth rows each add a seed, and the third finds its own already there.
            if (voter == voters.size())
                voters.push_back({static_cast<int>(i + 1), rows[i].Path, std::nullopt});
            if (!voters[voter].File) voters[voter].File = rows[i].Probed;
        }
    }
    run.Votes.Reset(std::move(voters));
}

std::string JoinVoterOfFile(RunState& run, int& voter, const FileFacts& file) {
    if (!run.CompareSources) return {};
    std::string tooFew;
    bool settled = false;
    {
        std::lock_guard queueLock(run.QueueLock);
        const int before = run.Votes.Voters();
        voter = run.Votes.VoterOfFile(voter, file);
        // Unless a voter is gone, no ballot has lost anyone it waited for.
        if (run.Votes.Voters() >= before) return {};
        // A claimed block is settled by its holder when it votes.
        for (const int64_t offset : run.Votes.SettledBallots()) {
            TBlock* block = run.BlockQueue.Find(offset);
            if (!block || (block->Flags & kClaimedBit) != 0) continue;
            // The ballot is noted before Forget drops it, and the block goes last because nothing
            // may use the pointer after that.
            run.Votes.NoteUndecided(offset, run.Votes.Ballot(offset));
            run.Votes.Forget(offset);
            run.BlockQueue.Remove(block);
            settled = true;
        }
        // Changed under the lock that covers the removals, once for the whole batch, so a waiter
        // comparing generations sees that the queue moved.
        if (settled) run.QueueGeneration.fetch_add(1);
        if (run.Votes.Voters() < 2)
            tooFew = "Comparing sources needs at least two different sources, and " +
                     run.Votes.SameFileText() +
                     ". Add another copy of the file, or turn comparing off.";
    }
    if (settled) WakeBlockWaiters(run);
    if (tooFew.empty()) return {};
    StopRunWithError(run, tooFew);
    return "is the same file as another source, and comparing needs two different files";
}

}  // namespace tavrel
