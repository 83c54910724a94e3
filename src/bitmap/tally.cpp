// Counting the pixel bits of an accepted image. Each row holds biWidth pixels, most
// significant bit first; the bits after the last pixel and the bytes that pad the row to
// rowStride are never counted. The order of the rows (top or bottom first) doesn't matter.
#include "bitmap.h"

#include <bit>
#include <cstring>

namespace bitmap {
namespace {

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define BWTALLY_POPCNT_DISPATCH 1
#define BWTALLY_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define BWTALLY_ALWAYS_INLINE inline
#endif

// Only the row's pixels count, so the width is never negative here; validation refuses
// negative widths, this keeps the count at zero should one ever reach it.
std::uint32_t pixelsPerRow(const BitmapHeader& header) {
    return header.biWidth > 0 ? static_cast<std::uint32_t>(header.biWidth) : 0;
}

// White pixels (bits at 1) among the first `width` bits of a row: whole bytes a word at a
// time, then the leading bits of the last, partial byte.
BWTALLY_ALWAYS_INLINE std::uint64_t countOnesInRow(const std::uint8_t* row, std::uint32_t width) {
    const std::uint32_t wholeBytes = width / 8;
    const unsigned tailBits = width % 8;
    std::uint64_t ones = 0;
    std::uint32_t i = 0;
    for (; i + 8 <= wholeBytes; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + i, sizeof word);
        ones += static_cast<unsigned>(std::popcount(word));
    }
    for (; i < wholeBytes; ++i) {
        ones += static_cast<unsigned>(std::popcount(row[i]));
    }
    if (tailBits != 0) {
        const auto leading = static_cast<std::uint8_t>(row[i] >> (8 - tailBits));
        ones += static_cast<unsigned>(std::popcount(leading));
    }
    return ones;
}

BWTALLY_ALWAYS_INLINE std::uint64_t
countOnesInRows(const std::uint8_t* bytes, const BitmapHeader& header, const BitmapLayout& layout) {
    const std::uint32_t width = pixelsPerRow(header);
    std::uint64_t ones = 0;
    std::uint64_t rowStart = header.bfOffBits;
    for (std::uint32_t row = 0; row < layout.rows; ++row) {
        ones += countOnesInRow(bytes + rowStart, width);
        rowStart += layout.rowStride;
    }
    return ones;
}

#ifdef BWTALLY_POPCNT_DISPATCH
// The same loop compiled for the POPCNT instruction, which x86 processors have had since
// 2008 but the baseline x86-64 target may not assume; chosen at run time.
__attribute__((target("popcnt"))) std::uint64_t
countOnesInRowsWithPopcnt(const std::uint8_t* bytes, const BitmapHeader& header,
                          const BitmapLayout& layout) {
    return countOnesInRows(bytes, header, layout);
}
#endif

std::uint64_t countWhitePixels(const std::uint8_t* bytes, const BitmapHeader& header,
                               const BitmapLayout& layout) {
#ifdef BWTALLY_POPCNT_DISPATCH
    if (__builtin_cpu_supports("popcnt")) {
        return countOnesInRowsWithPopcnt(bytes, header, layout);
    }
#endif
    return countOnesInRows(bytes, header, layout);
}

} // namespace

PixelTally tallyPixels(const std::uint8_t* bytes, const BitmapHeader& header,
                       const BitmapLayout& layout) {
    const std::uint64_t pixels = std::uint64_t{pixelsPerRow(header)} * layout.rows;
    const std::uint64_t white = countWhitePixels(bytes, header, layout);
    return PixelTally{pixels - white, white};
}

PixelTally tallyPixelsBitByBit(const std::uint8_t* bytes, const BitmapHeader& header,
                               const BitmapLayout& layout) {
    PixelTally tally{0, 0};
    std::uint64_t rowStart = header.bfOffBits;
    for (std::uint32_t row = 0; row < layout.rows; ++row) {
        const std::uint8_t* cursor = bytes + rowStart;
        std::uint8_t mask = 0x80;
        for (std::int32_t column = 0; column < header.biWidth; ++column) {
            if ((*cursor & mask) != 0) {
                ++tally.white;
            } else {
                ++tally.black;
            }
            mask = static_cast<std::uint8_t>(mask >> 1);
            if (mask == 0) {
                mask = 0x80;
                ++cursor;
            }
        }
        rowStart += layout.rowStride;
    }
    return tally;
}

} // namespace bitmap
