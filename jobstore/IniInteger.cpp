/*
 * Turns the text of an integer value into a signed 32-bit number, or nullopt when a character does
 * not belong. Text with a 0x prefix goes straight to the hexadecimal reader; other text first
 * loses its blanks and sign, then takes the $ or the decimal path. Both digit loops check the
 * range after each digit, so the 64-bit accumulator cannot wrap.
 */
#include "IniInteger.h"

#include "IniText.h"

namespace tavrel {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint32_t> ParseHex(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
    // Tested before blanks and sign are dropped, so " 0x10" and "-0x10" reach the decimal loop and
    // fail on the x, as does a bare "0x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto bits = ParseHex(text.substr(2));
        if (!bits) return std::nullopt;
        return static_cast<int32_t>(*bits);
    }

    while (!text.empty() && IsIniBlank(text.front())) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }

    if (!text.empty() && text.front() == '$') {
        const auto bits = ParseHex(text.substr(1));
        if (!bits) return std::nullopt;
        // Wraps like the 32-bit arithmetic it mirrors: -$80000000 stays INT32_MIN.
        const uint32_t magnitude = negative ? 0u - *bits : *bits;
        return static_cast<int32_t>(magnitude);
    }

    if (text.empty()) return std::nullopt;
    // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not.
    const uint64_t limit = negative ? 2147483648u : 2147483647u;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    // Negated in 64 bits, since 2147483648 does not fit in int32_t.
    return negative ? static_cast<int32_t>(0 - static_cast<int64_t>(value))
                    : static_cast<int32_t>(value);
}

}  // namespace tavrel
