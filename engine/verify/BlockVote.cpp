/*
 * Tallies which sources read the same bytes for a block and words the disagreements for the end of
 * a compare run. A reading is hashed, VoterOfFile settles which voter it counts for, and
 * DecideVotes weighs it against the votes already on the block's ballot; outvoted and undecided
 * results are noted until TakeReport turns them into sentences. Reset has to come first, because
 * it sizes the tables that voter numbers index. The ballots and findings rely on the caller's
 * lock, while the active voter count and the lost-vote flags are atomics that other threads can
 * read without it.
 */
#include "BlockVote.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "SameFile.h"

namespace tavrel {

namespace {

// At most this many undecided blocks are named in the report; the rest are
// counted.
constexpr size_t kNamedUndecided = 5;

}  // namespace

std::string JoinAnd(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator goes in before an item: of three items, the one at index 1 gets a comma
        // and the one at index 2 gets "and".
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

BlockSum Sha256Of(const char* data, size_t length) {
    BlockSum sum{};
    unsigned int size = 0;
    // A failed digest throws instead of returning the zeroed sum, since two failed readings would
    // otherwise carry equal sums and seem to agree.
    if (EVP_Digest(data, length, sum.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != sum.size())
        throw std::runtime_error("SHA-256 is not available");
    return sum;
}

VoteVerdict DecideVotes(const std::vector<Vote>& earlier, const Vote& mine, int voters) {
    VoteVerdict verdict;
    // Equal sums under one voter number don't count, so a voter can't confirm its own reading.
    const bool matched = std::any_of(earlier.begin(), earlier.end(), [&](const Vote& vote) {
        return vote.Voter != mine.Voter && vote.Sum == mine.Sum;
    });
    if (matched) {
        verdict.What = VoteVerdict::Kind::Confirmed;
        // With votes A from voter 0 and B from voter 1, a new A from voter 2 confirms the block
        // and lists voter 1 as outvoted.
        for (const Vote& vote : earlier)
            if (vote.Sum != mine.Sum) verdict.Outvoted.push_back(vote.Voter);
        return verdict;
    }
    // Votes come from distinct voters: once every voter's is in, no other can come.
    const bool everyoneRead = static_cast<int>(earlier.size()) + 1 >= voters;
    verdict.What = everyoneRead ? VoteVerdict::Kind::Undecided : VoteVerdict::Kind::Pending;
    return verdict;
}

void BlockVotes::Reset(std::vector<VoterSeed> voters) {
    ballots_.clear();
    voters_.clear();
    for (VoterSeed& seed : voters)
        voters_.push_back(VoterInfo{seed.Row, std::move(seed.Path), 0, -1, seed.File, -1});
    active_.store(static_cast<int>(voters_.size()));
    // The array starts out all false. Replacing it while a worker calls LostAVote would pull it
    // from under that reader, so this must run before the workers start.
    lost_ = std::make_unique<std::atomic<bool>[]>(voters_.size());
    undecided_.clear();
    undecidedCount_ = 0;
}

bool BlockVotes::HasVoted(int64_t offset, int voter) const {
    auto it = ballots_.find(offset);
    if (it == ballots_.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [voter](const Vote& vote) { return vote.Voter == voter; });
}

std::vector<Vote>& BlockVotes::Ballot(int64_t offset) {
    // An unordered_map doesn't move its elements when it grows, so a worker can keep this
    // reference while ballots for other blocks are added.
    return ballots_[offset];
}

int BlockVotes::VoterOfFile(int voter, const FileFacts& file) {
    if (voter < 0 || voter >= static_cast<int>(voters_.size())) return voter;
    VoterInfo& mine = voters_[static_cast<size_t>(voter)];
    if (mine.File && mine.File->SameFileAs(file)) return voter;
    for (size_t v = 0; v < voters_.size(); ++v) {
        const VoterInfo& other = voters_[v];
        if (static_cast<int>(v) == voter || !other.File || !other.File->SameFileAs(file)) continue;
        // A voter with a file of its own keeps it (and its votes); one whose
        // rows have read nothing yet is that other voter's file.
        if (!mine.File && mine.SameAs < 0) {
            // Example: voter 0 opened a file and voter 1, with none yet, opens the same one. Voter
            // 1 then points to 0 and the active count drops from 2 to 1; the SameAs test above
            // keeps its further rows from lowering it again.
            mine.SameAs = static_cast<int>(v);
            active_.fetch_sub(1);
        }
        return static_cast<int>(v);
    }
    if (!mine.File) {
        mine.File = file;
        // A row of a gone voter that opens a file of its own brings it back.
        if (mine.SameAs >= 0) active_.fetch_add(1);
        mine.SameAs = -1;
    }
    return voter;
}

std::vector<int64_t> BlockVotes::SettledBallots() const {
    std::vector<int64_t> offsets;
    // Ballot() may have created an entry that holds no vote yet, so empty ones are skipped. Only
    // the number of votes is tested here, not whether two match.
    for (const auto& [offset, ballot] : ballots_)
        if (!ballot.empty() && Settled(ballot)) offsets.push_back(offset);
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

std::string BlockVotes::SameFileText() const {
    std::vector<std::string> parts;
    for (const VoterInfo& info : voters_) {
        if (info.SameAs < 0) continue;
        parts.push_back("source " + std::to_string(info.Row) + " \"" + info.Path +
                        "\" is the same file as " + Name(info.SameAs));
    }
    return JoinAnd(parts);
}

void BlockVotes::Forget(int64_t offset) {
    ballots_.erase(offset);
}

void BlockVotes::NoteOutvoted(int voter, int64_t offset) {
    if (voter < 0 || voter >= static_cast<int>(voters_.size())) return;
    VoterInfo& info = voters_[static_cast<size_t>(voter)];
    // Blocks may be noted in any order, so the lowest offset is kept: 4096 and then 0 gives two
    // blocks, the first at 0.
    if (info.OutvotedBlocks++ == 0 || offset < info.FirstOutvotedAt) info.FirstOutvotedAt = offset;
    lost_[static_cast<size_t>(voter)].store(true);
}

void BlockVotes::NoteUndecided(int64_t offset, const std::vector<Vote>& votes) {
    // Counted before the cap below, so the report can tell how many blocks went unnamed.
    ++undecidedCount_;
    if (undecided_.size() >= kNamedUndecided) return;
    Disagreement found{offset, {}};
    std::vector<BlockSum> sums;
    for (const Vote& vote : votes) {
        // `sums` and `found.Groups` grow together, so a sum's index is also its group's index.
        auto it = std::find(sums.begin(), sums.end(), vote.Sum);
        if (it == sums.end()) {
            sums.push_back(vote.Sum);
            found.Groups.push_back({vote.Voter});
        } else {
            found.Groups[static_cast<size_t>(it - sums.begin())].push_back(vote.Voter);
        }
    }
    // Sorting makes the wording independent of the order in which the votes came in.
    for (std::vector<int>& group : found.Groups) std::sort(group.begin(), group.end());
    std::sort(found.Groups.begin(), found.Groups.end());
    undecided_.push_back(std::move(found));
}

bool BlockVotes::LostAVote(int voter) const {
    if (!lost_ || voter < 0 || voter >= static_cast<int>(voters_.size())) return false;
    return lost_[static_cast<size_t>(voter)].load();
}

std::string BlockVotes::Name(int voter) const {
    // Unlike the lookups above, this has no range check: the voter must be a valid index.
    const VoterInfo& info = voters_[static_cast<size_t>(voter)];
    return "source " + std::to_string(info.Row) + " \"" + info.Path + "\"";
}

std::string BlockVotes::TakeReport() {
    std::vector<std::string> sentences;
    if (std::string same = SameFileText(); !same.empty()) {
        same[0] = 'S';
        sentences.push_back(same + ": each file counts as one source.");
    }
    for (size_t v = 0; v < voters_.size(); ++v) {
        const VoterInfo& info = voters_[v];
        if (info.OutvotedBlocks == 0) continue;
        std::string text = Name(static_cast<int>(v));
        text[0] = 'S';
        text += " was outvoted: the other sources agree on other bytes ";
        text += info.OutvotedBlocks == 1
                    ? "for the block at offset " + std::to_string(info.FirstOutvotedAt) + "."
                    : "for " + std::to_string(info.OutvotedBlocks) +
                          " blocks, the first at offset " + std::to_string(info.FirstOutvotedAt) +
                          ".";
        sentences.push_back(text);
    }
    for (const Disagreement& block : undecided_) {
        std::vector<std::string> groups;
        for (const std::vector<int>& group : block.Groups) {
            std::vector<std::string> names;
            for (int voter : group) names.push_back(Name(voter));
            groups.push_back(JoinAnd(names));
        }
        sentences.push_back("Sources disagree at offset " + std::to_string(block.Offset) + ": " +
                            JoinAnd(groups) +
                            " hold different bytes; no two agree, so the block is not recorded.");
    }
    // With seven undecided blocks, five are named above and this sentence counts the other two.
    if (undecidedCount_ > static_cast<int64_t>(undecided_.size()))
        sentences.push_back(
            std::to_string(undecidedCount_ - static_cast<int64_t>(undecided_.size())) +
            " more blocks are not recorded for the same reason.");
    // This ends every reference handed out by Ballot(), so no worker may still be using one.
    // Merged voters and lost-vote flags stay as they are until the next Reset.
    ballots_.clear();
    undecided_.clear();
    undecidedCount_ = 0;
    for (VoterInfo& info : voters_) {
        info.OutvotedBlocks = 0;
        info.FirstOutvotedAt = -1;
    }
    std::string report;
    for (const std::string& sentence : sentences) report += (report.empty() ? "" : " ") + sentence;
    return report;
}

}  // namespace tavrel
