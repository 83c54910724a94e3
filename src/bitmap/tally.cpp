// Counting the pixel bits of an accepted image. Each row holds biWidth pixels, most
// significant bit first; the bits after the last pixel and the bytes that pad the row to
// rowStride are never counted. The order of the rows (top or bottom first) doesn't matter.
//
// The rows lie back to back, rows x rowStride bytes from bfOffBits, so the pixel area is
// counted as one stream of 64-byte blocks rather than row by row:
//
//   - a row of exactly 8 x rowStride pixels has nothing to leave out: every bit counts;
//   - otherwise the counted bits form a pattern that repeats every rowStride bytes. Each
//     block is ANDed with a mask that repeats every lcm(rowStride, 64) bytes, built once
//     on the stack: 0xFF over a row's whole pixel bytes, the leading bits of its last
//     partial byte, 0 over the padding;
//   - when that period is longer than the mask buffer (rows of more than a few thousand
//     pixels, where a row's own cost no longer matters) the rows are counted one by one.
//
// Every load stays inside the pixel area: the last partial block is copied into a zeroed
// block first. A software prefetch runs a fixed distance ahead, because on the machines
// measured the hardware prefetcher alone left a consumer this fast short of the memory's
// bandwidth; it stops that distance before the end, so that it too names only the area.
#include "bitmap.h"

#include <bit>
#include <cstring>

namespace bitmap {
namespace {

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define BWTALLY_POPCNT_DISPATCH 1
#define BWTALLY_ALWAYS_INLINE [[gnu::always_inline]] inline
#define BWTALLY_TARGET_POPCNT __attribute__((target("popcnt")))
#else
#define BWTALLY_ALWAYS_INLINE inline
#define BWTALLY_TARGET_POPCNT
#endif

constexpr std::size_t kBlockBytes = 64; // one cache line, eight 64-bit words
constexpr std::size_t kWordsPerBlock = kBlockBytes / sizeof(std::uint64_t);
// The longest mask period kept on the stack. lcm(rowStride, 64) fits for every stride up to
// 1 KiB (8,192 pixels), and for every stride at all that is a multiple of 32 bytes up to 8 KiB.
constexpr std::size_t kMaskCapacity = 16 * 1024;
// How far ahead of the block being counted the next lines are asked for. Out of cache, as a
// fraction of a plain read loop (bench/tally_bench): none 0.57-0.76, 1 KiB 0.88-0.97,
// 2 KiB 0.95-1.04, 4 KiB 0.98-1.02, on a 2 GHz Xeon.
constexpr std::size_t kPrefetchDistance = 2048;
static_assert(kPrefetchDistance % kBlockBytes == 0, "the prefetching loop ends on a block");

// Only the row's pixels count, so the width is never negative here; validation refuses
// negative widths, this keeps the count at zero should one ever reach it.
std::uint32_t pixelsPerRow(const BitmapHeader& header) {
    return header.biWidth > 0 ? static_cast<std::uint32_t>(header.biWidth) : 0;
}

// Ones in a 64-bit word without the POPCNT instruction: sums of 2, 4 and 8 bits, then the
// eight byte sums added by one multiplication.
BWTALLY_ALWAYS_INLINE std::uint64_t portableOnes(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return (x * 0x0101010101010101u) >> 56;
}

struct PortableCount {
    BWTALLY_ALWAYS_INLINE static std::uint64_t ones(std::uint64_t word) {
        return portableOnes(word);
    }
};

// std::popcount, which becomes the POPCNT instruction only inside a function compiled for
// it (see countWithPopcnt).
struct InstructionCount {
    BWTALLY_ALWAYS_INLINE static std::uint64_t ones(std::uint64_t word) {
        return static_cast<std::uint64_t>(std::popcount(word));
    }
};

// A mask that repeats with the rows: `period` bytes, a multiple of kBlockBytes and of the
// stride, so that block k of the area is ANDed with bytes (64 k) mod period.
struct RowMask {
    const std::uint8_t* bytes; // nullptr: every bit of the area counts
    std::size_t period;        // bytes, a multiple of kBlockBytes
};

BWTALLY_ALWAYS_INLINE std::uint64_t loadWord(const std::uint8_t* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Adds the ones of one 64-byte block, ANDed with the mask's matching block when Masked, to
// four independent sums, so that one count needn't wait for the one before.
template <typename Count, bool Masked>
BWTALLY_ALWAYS_INLINE void addOnesOfBlock(const std::uint8_t* block, const std::uint8_t* maskBlock,
                                          std::uint64_t (&sums)[4]) {
    // Unrolled whatever the optimisation level: -Os would otherwise keep the loop, and
    // its index arithmetic costs a third of the count's speed.
#pragma GCC unroll 8
    for (std::size_t w = 0; w < kWordsPerBlock; ++w) {
        std::uint64_t word = loadWord(block + 8 * w);
        if constexpr (Masked) {
            word &= loadWord(maskBlock + 8 * w);
        }
        sums[w % 4] += Count::ones(word);
    }
}

// Counts the block at `cursor` and steps past it, and the mask offset with it when Masked.
// Always inlined, like every function between countWithPopcnt and std::popcount: a copy
// left out of line (as -Os or link-time optimisation may choose for a lambda) would be
// compiled without the POPCNT target and call the compiler's runtime for every word.
template <typename Count, bool Masked>
BWTALLY_ALWAYS_INLINE void countBlockAndStep(const std::uint8_t*& cursor, std::size_t& maskOffset,
                                             RowMask mask, std::uint64_t (&sums)[4]) {
    addOnesOfBlock<Count, Masked>(cursor, Masked ? mask.bytes + maskOffset : nullptr, sums);
    cursor += kBlockBytes;
    if constexpr (Masked) {
        maskOffset += kBlockBytes;
        if (maskOffset == mask.period) {
            maskOffset = 0;
        }
    }
}

// Ones in `length` bytes from `start`, ANDed with `mask` repeated from its first byte when
// Masked.
template <typename Count, bool Masked>
BWTALLY_ALWAYS_INLINE std::uint64_t countStream(const std::uint8_t* start, std::uint64_t length,
                                                RowMask mask) {
    std::uint64_t sums[4] = {0, 0, 0, 0};
    const std::uint8_t* cursor = start;
    const std::uint64_t wholeBlocksLength = length - length % kBlockBytes;
    const std::uint8_t* const wholeBlocksEnd = start + wholeBlocksLength;
    // Blocks far enough from the end that the line kPrefetchDistance ahead still lies inside
    // the area (an address past it may not even be formed); the last ones go without.
    const std::uint8_t* const prefetchedEnd =
        wholeBlocksLength > kPrefetchDistance ? wholeBlocksEnd - kPrefetchDistance : start;
    std::size_t maskOffset = 0;
    while (cursor != prefetchedEnd) {
        __builtin_prefetch(cursor + kPrefetchDistance);
        countBlockAndStep<Count, Masked>(cursor, maskOffset, mask, sums);
    }
    while (cursor != wholeBlocksEnd) {
        countBlockAndStep<Count, Masked>(cursor, maskOffset, mask, sums);
    }
    // The last partial block, copied so that nothing past the area is loaded; the zeros
    // after it count nothing.
    const auto tailLength = static_cast<std::size_t>(length % kBlockBytes);
    if (tailLength != 0) {
        std::uint8_t tail[kBlockBytes] = {};
        std::memcpy(tail, cursor, tailLength);
        addOnesOfBlock<Count, Masked>(tail, Masked ? mask.bytes + maskOffset : nullptr, sums);
    }
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// The mask byte at `offset` bytes into a row of `width` pixels.
std::uint8_t rowMaskByte(std::uint32_t offset, std::uint32_t width) {
    const std::uint32_t wholeBytes = width / 8;
    if (offset < wholeBytes) {
        return 0xFF;
    }
    if (offset == wholeBytes && width % 8 != 0) {
        return static_cast<std::uint8_t>(0xFF << (8 - width % 8));
    }
    return 0;
}

std::size_t greatestCommonDivisor(std::size_t a, std::size_t b) {
    while (b != 0) {
        const std::size_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

// Fills `storage` with the mask of rows of `width` pixels and `stride` bytes, repeated over
// lcm(stride, 64) bytes. Returns a mask without bytes when every bit counts, and a period
// of 0 when the period doesn't fit the storage.
RowMask buildRowMask(std::uint32_t width, std::uint32_t stride,
                     std::uint8_t (&storage)[kMaskCapacity]) {
    if (std::uint64_t{width} == std::uint64_t{stride} * 8) {
        return RowMask{nullptr, kBlockBytes};
    }
    const std::size_t period = stride / greatestCommonDivisor(stride, kBlockBytes) * kBlockBytes;
    if (period > kMaskCapacity) {
        return RowMask{nullptr, 0};
    }
    for (std::size_t offset = 0; offset < period; ++offset) {
        storage[offset] = rowMaskByte(static_cast<std::uint32_t>(offset % stride), width);
    }
    return RowMask{storage, period};
}

// Rows too long for the mask: each row's whole bytes as a stream, then the leading bits of
// its last partial byte.
template <typename Count>
BWTALLY_ALWAYS_INLINE std::uint64_t countRowByRow(const std::uint8_t* area, std::uint32_t rows,
                                                  std::uint32_t stride, std::uint32_t width) {
    const std::uint32_t wholeBytes = width / 8;
    const unsigned tailBits = width % 8;
    std::uint64_t ones = 0;
    const std::uint8_t* row = area;
    for (std::uint32_t r = 0; r < rows; ++r) {
        ones += countStream<Count, false>(row, wholeBytes, RowMask{nullptr, kBlockBytes});
        if (tailBits != 0) {
            ones += Count::ones(static_cast<std::uint8_t>(row[wholeBytes] >> (8 - tailBits)));
        }
        row += stride;
    }
    return ones;
}

// White pixels of the image: the ones among every row's first `width` bits.
template <typename Count>
BWTALLY_ALWAYS_INLINE std::uint64_t countOnes(const std::uint8_t* bytes, const BitmapHeader& header,
                                              const BitmapLayout& layout) {
    const std::uint32_t width = pixelsPerRow(header);
    if (width == 0 || layout.pixelAreaSize == 0) {
        return 0;
    }
    const std::uint8_t* const area = bytes + header.bfOffBits;
    std::uint8_t maskStorage[kMaskCapacity];
    const RowMask mask = buildRowMask(width, layout.rowStride, maskStorage);
    if (mask.period == 0) {
        return countRowByRow<Count>(area, layout.rows, layout.rowStride, width);
    }
    if (mask.bytes == nullptr) {
        return countStream<Count, false>(area, layout.pixelAreaSize, mask);
    }
    return countStream<Count, true>(area, layout.pixelAreaSize, mask);
}

std::uint64_t countWithPortableCode(const std::uint8_t* bytes, const BitmapHeader& header,
                                    const BitmapLayout& layout) {
    return countOnes<PortableCount>(bytes, header, layout);
}

// The same loop compiled for the POPCNT instruction, which x86 processors have had since
// 2008 but the baseline x86-64 target may not assume. Elsewhere std::popcount is whatever
// the target compiles it to.
BWTALLY_TARGET_POPCNT std::uint64_t
countWithPopcnt(const std::uint8_t* bytes, const BitmapHeader& header, const BitmapLayout& layout) {
    return countOnes<InstructionCount>(bytes, header, layout);
}

PixelTally tallyFromWhite(const BitmapHeader& header, const BitmapLayout& layout,
                          std::uint64_t white) {
    const std::uint64_t pixels = std::uint64_t{pixelsPerRow(header)} * layout.rows;
    return PixelTally{pixels - white, white};
}

} // namespace

bool tallyKernelIsSupported(TallyKernel kernel) {
    switch (kernel) {
    case TallyKernel::Portable:
        return true;
    case TallyKernel::Popcnt:
#ifdef BWTALLY_POPCNT_DISPATCH
        return __builtin_cpu_supports("popcnt");
#else
        return true;
#endif
    }
    return false;
}

TallyKernel chosenTallyKernel() {
#ifdef BWTALLY_POPCNT_DISPATCH
    return tallyKernelIsSupported(TallyKernel::Popcnt) ? TallyKernel::Popcnt
                                                       : TallyKernel::Portable;
#elif defined(__aarch64__) || defined(__ARM_NEON) || defined(__s390x__)
    // std::popcount is a machine instruction here: ARM's CNT (64-bit ARM, and 32-bit ARM
    // with NEON) and z/Architecture's POPCNT.
    return TallyKernel::Popcnt;
#else
    // Elsewhere (Debian's armhf has no NEON) std::popcount is a call into the compiler's
    // runtime for every word, and the portable kernel's inline arithmetic is cheaper.
    return TallyKernel::Portable;
#endif
}

PixelTally tallyPixelsWith(TallyKernel kernel, const std::uint8_t* bytes,
                           const BitmapHeader& header, const BitmapLayout& layout) {
    const std::uint64_t white = kernel == TallyKernel::Popcnt
                                    ? countWithPopcnt(bytes, header, layout)
                                    : countWithPortableCode(bytes, header, layout);
    return tallyFromWhite(header, layout, white);
}

PixelTally tallyPixels(const std::uint8_t* bytes, const BitmapHeader& header,
                       const BitmapLayout& layout) {
    return tallyPixelsWith(chosenTallyKernel(), bytes, header, layout);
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
