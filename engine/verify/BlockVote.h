// Sources that vouch for each other: in compare mode a block is recorded only
// when two different sources read the same bytes for it. Each reading leaves
// a vote (which source, and the SHA-256 of what it read) on the block's
// ballot, so the first reading need not be held in memory; a reader that
// finds a vote matching its own writes and records the block, and the
// sources whose votes differ are outvoted. A block that every source has
// read without two agreeing is not recorded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileLayer.h"

namespace tavrel {

using BlockSum = std::array<unsigned char, 32>;

// SHA-256 of the bytes (OpenSSL's EVP; uses the CPU's SHA instructions).
BlockSum Sha256Of(const char* data, size_t length);

// One source's reading of a block. A voter is a distinct file: rows that
// are one file (see SameFile.h) are one voter, so one copy never vouches
// for itself.
struct Vote {
    int Voter = 0;
    BlockSum Sum{};
};

// What the votes on a block say once a new one comes in.
struct VoteVerdict {
    enum class Kind {
        Confirmed,  // an earlier vote of another source matches: write and record
        Pending,    // no match yet; another source has still to read it
        Undecided,  // every source has read it and no two agree
    } What = Kind::Pending;
    std::vector<int> Outvoted;  // for Confirmed: voters whose votes differ
};

// Pure: the earlier votes (all of other voters), the new vote, and how many
// voters the run has.
VoteVerdict DecideVotes(const std::vector<Vote>& earlier, const Vote& mine, int voters);

// A voter as Go sets it up: named for messages by its first row (1-based)
// and path, with the file that row opened at Go, if it did.
struct VoterSeed {
    int Row = 0;
    std::string Path;
    std::optional<FileFacts> File;
};

// The ballots of a run and what they found. Locking: the ballot table and
// the findings are guarded by QueueLock. A ballot's votes are changed only
// by the worker that holds the block's claim (under QueueLock), so that
// worker may read them without the lock; others read them only under it.
class BlockVotes {
public:
    // Before the workers start: one entry per voter.
    void Reset(std::vector<VoterSeed> voters);
    // The voters that can still vote: those set up, less those whose rows
    // all turned out to be another voter's file. Any thread.
    int Voters() const { return active_.load(); }

    // Under QueueLock.
    bool HasVoted(int64_t offset, int voter) const;
    // Whether every voter that can vote has a vote on the ballot.
    bool Settled(const std::vector<Vote>& ballot) const {
        return static_cast<int>(ballot.size()) >= Voters();
    }
    // A row of `voter` has opened `file`: the voter it votes as from now on.
    // That is another voter when the file is the one that voter opened;
    // `voter` is then gone unless a row of its own opened a file first.
    int VoterOfFile(int voter, const FileFacts& file);
    // The offsets whose ballots are settled without a match (after a voter
    // has gone): each is noted as undecided and forgotten by the caller.
    std::vector<int64_t> SettledBallots() const;
    // "source 3 "/b/f" is the same file as source 2 "/a/f"", for the voters
    // gone so far (empty when none).
    std::string SameFileText() const;
    // The block's votes; created empty when missing. The address stays valid
    // until Forget of that offset.
    std::vector<Vote>& Ballot(int64_t offset);
    void Forget(int64_t offset);
    void NoteOutvoted(int voter, int64_t offset);
    void NoteUndecided(int64_t offset, const std::vector<Vote>& votes);
    // The findings of the run as sentences, empty when nothing was found;
    // clears them and every ballot.
    std::string TakeReport();

    // Any thread: whether this voter has lost a vote in this run.
    bool LostAVote(int voter) const;

private:
    struct VoterInfo {
        int Row = 0;  // 1-based
        std::string Path;
        int64_t OutvotedBlocks = 0;
        int64_t FirstOutvotedAt = -1;
        std::optional<FileFacts> File;  // the first file a row of it opened
        int SameAs = -1;                // gone: its rows vote as this voter
    };
    struct Disagreement {
        int64_t Offset = 0;
        std::vector<std::vector<int>> Groups;  // voters with the same bytes
    };
    std::string Name(int voter) const;

    std::unordered_map<int64_t, std::vector<Vote>> ballots_;
    std::vector<VoterInfo> voters_;
    std::atomic<int> active_{0};
    std::unique_ptr<std::atomic<bool>[]> lost_;
    std::vector<Disagreement> undecided_;  // the first few
    int64_t undecidedCount_ = 0;
};

// "a", "a and b", "a, b and c": sources named in a sentence.
std::string JoinAnd(const std::vector<std::string>& items);

}  // namespace tavrel
