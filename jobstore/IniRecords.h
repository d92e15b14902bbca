// A job section's block records ("ofs_<offset>=<length>") in a form sized by
// what they say: the records of one section are offsets of blocks of one
// length, so each is a bit at offset / length. A record that does not fit
// (another length, an offset off the grid) is kept aside by the section.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tavrel {

// The offset of a record key written the way Go writes it: "ofs_" in any
// case and the offset in decimal, no sign, no leading zeros, at most
// INT64_MAX. Any other spelling is an ordinary key.
std::optional<int64_t> CanonicalRecordOffset(std::string_view keyName);

// A value written the way WriteInteger writes a block length: a positive
// decimal of at most INT32_MAX, no sign, no leading zeros.
std::optional<int32_t> CanonicalRecordLength(std::string_view value);

class IniRecordGrid {
public:
    // The common length of the records held; 0 while none is held.
    int32_t Stride() const { return stride_; }
    size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }

    bool Has(int64_t offset) const;
    bool Fits(int64_t offset, int32_t length) const {
        return stride_ != 0 && length == stride_ && offset % stride_ == 0;
    }
    // Adds a record that Fits and is not held yet.
    void Add(int64_t offset);
    // Empties the grid and gives it a new length.
    void Restart(int32_t stride);

    // Calls visit(offset) for every record held, in ascending order.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (const auto& [page, bits] : pages_) {
            for (size_t word = 0; word < bits.size(); ++word) {
                uint64_t rest = bits[word];
                while (rest != 0) {
                    const int bit = __builtin_ctzll(rest);
                    rest &= rest - 1;
                    const uint64_t slot = page * kPageBits + word * 64 + static_cast<uint64_t>(bit);
                    visit(static_cast<int64_t>(slot) * stride_);
                }
            }
        }
    }

private:
    // 1024 blocks a page: a million dense records cost about 130 KB, and a
    // hand-made record far from every other costs one page.
    static constexpr uint64_t kPageBits = 1024;
    using Page = std::array<uint64_t, kPageBits / 64>;

    // The page of a slot, or null; the last page asked for is kept at hand,
    // as records mostly come in order.
    Page* PageOf(uint64_t slot) const;

    int32_t stride_ = 0;
    size_t count_ = 0;
    mutable std::map<uint64_t, Page> pages_;  // by slot / kPageBits; a page holds at least one record
    mutable uint64_t lastPage_ = 0;
    mutable Page* last_ = nullptr;  // pages_[lastPage_], or null
};

}  // namespace tavrel
