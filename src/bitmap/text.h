// Appending to a FixedText: plain bytes and unsigned decimal numbers, as the messages and
// the report print them (no sign, no grouping, no locale). Nothing here allocates.
#pragma once

#include "bitmap.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bitmap {

template <std::size_t Capacity> void appendText(FixedText<Capacity>& text, std::string_view piece) {
    const std::size_t room = Capacity - text.length;
    const std::size_t taken = std::min(room, piece.size());
    std::memcpy(text.bytes + text.length, piece.data(), taken);
    text.length += taken;
}

template <std::size_t Capacity> void appendDecimal(FixedText<Capacity>& text, std::uint64_t value) {
    char digits[20]; // 2^64 - 1 has 20 digits
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    appendText(text, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

} // namespace bitmap
