// The text of integer values in the job file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

// Reads a signed 32-bit integer the way TIniFile.ReadInteger does: "0x" or
// "0X" followed by hexadecimal digits (text longer than two characters), or
// optional leading blanks, one optional sign, and then decimal digits or "$"
// with hexadecimal digits, up to the end of the text. Decimal values must lie
// in -2147483648..2147483647; hexadecimal ones are 32-bit patterns (0xFFFFFFFF
// is -1), negated after a "-". Anything else is nullopt.
std::optional<int32_t> ParseIniInteger(std::string_view text);

}  // namespace tavrel
