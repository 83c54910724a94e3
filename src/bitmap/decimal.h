// Unsigned decimal text, as the messages and the report print their numbers: no sign, no
// grouping, no locale.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace bitmap {

inline std::string decimalText(std::uint64_t value) {
    char digits[20]; // 2^64 - 1 has 20 digits
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

} // namespace bitmap
