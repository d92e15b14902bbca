/*
 * Recognises block records in their canonical spelling and holds a set of them as bits in sparse
 * pages. An offset divided by the common stride gives a slot, and the slot picks the page and the
 * bit. Restart must set a non-zero stride before Add, which divides by it without a check.
 */
#include "IniRecords.h"

namespace tavrel {

namespace {

// Decimal digits without sign or leading zero, up to limit.
std::optional<uint64_t> CanonicalDecimal(std::string_view digits, uint64_t limit) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, so that even a limit of INT64_MAX cannot overflow. With
        // limit 2147483647 and value 214748364, digit 7 passes and digit 8 is refused.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<int64_t> CanonicalRecordOffset(std::string_view keyName) {
    if (keyName.size() < 5) return std::nullopt;
    if ((keyName[0] | 0x20) != 'o' || (keyName[1] | 0x20) != 'f' || (keyName[2] | 0x20) != 's' ||
        keyName[3] != '_')
        return std::nullopt;
    const auto value = CanonicalDecimal(keyName.substr(4), INT64_MAX);
    if (!value) return std::nullopt;
    return static_cast<int64_t>(*value);
}

std::optional<int32_t> CanonicalRecordLength(std::string_view value) {
    const auto length = CanonicalDecimal(value, INT32_MAX);
    if (!length || *length == 0) return std::nullopt;
    return static_cast<int32_t>(*length);
}

IniRecordGrid::Page* IniRecordGrid::PageOf(uint64_t slot) const {
    const uint64_t index = slot / kPageBits;
    // Map nodes stay put while other pages are inserted, so the kept pointer holds until Restart
    // clears the map and resets it.
    if (last_ != nullptr && lastPage_ == index) return last_;
    const auto page = pages_.find(index);
    if (page == pages_.end()) return nullptr;
    lastPage_ = index;
    last_ = &page->second;
    return last_;
}

bool IniRecordGrid::Has(int64_t offset) const {
    if (stride_ == 0 || offset < 0 || offset % stride_ != 0) return false;
    const uint64_t slot = static_cast<uint64_t>(offset / stride_);
    const Page* page = PageOf(slot);
    if (page == nullptr) return false;
    // With a stride of 1024, offset 1064960 is slot 1040: page 1, bit 16, in word 0.
    const uint64_t bit = slot % kPageBits;
    return ((*page)[bit / 64] >> (bit % 64) & 1u) != 0;
}

void IniRecordGrid::Add(int64_t offset) {
    const uint64_t slot = static_cast<uint64_t>(offset / stride_);
    Page* page = PageOf(slot);
    if (page == nullptr) {
        lastPage_ = slot / kPageBits;
        last_ = &pages_[lastPage_];  // value-initialised: all clear
        page = last_;
    }
    const uint64_t bit = slot % kPageBits;
    (*page)[bit / 64] |= uint64_t{1} << (bit % 64);
    // Counts without looking at the bit: adding an offset twice would make the count too high.
    ++count_;
}

void IniRecordGrid::Restart(int32_t stride) {
    stride_ = stride;
    count_ = 0;
    pages_.clear();
    last_ = nullptr;
}

}  // namespace tavrel
