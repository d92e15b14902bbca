// "Ofs_<offset>" keys built without a heap allocation: Go looks up one per
// planned block, and a 4 GiB job at 64 KBytes has 65536 of them.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrel {

class BlockKey {
public:
    BlockKey(std::string_view prefix, int64_t offset) {
        std::memcpy(text_.data(), prefix.data(), prefix.size());
        auto [end, ec] =
            std::to_chars(text_.data() + prefix.size(), text_.data() + text_.size(), offset);
        (void)ec;  // 32 characters always hold a prefix and an int64
        size_ = static_cast<size_t>(end - text_.data());
    }
    std::string_view View() const { return {text_.data(), size_}; }

private:
    std::array<char, 32> text_{};
    size_t size_ = 0;
};

}  // namespace tavrel
