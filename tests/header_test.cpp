// Header decoding at fixed offsets, and the derived layout with its 32-bit wraps.
#include "bitmap/bitmap.h"
#include "bmp_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bitmap::BitmapLayout;
using testbmp::BmpFields;

// Goes through encoded bytes and decodeHeader instead of filling a BitmapHeader by hand, so a
// layout case also fails when a field is lost or misread on the way.
BitmapLayout layoutOf(const BmpFields& fields) {
    const std::vector<std::uint8_t> bytes = testbmp::headerBytes(fields);
    return bitmap::deriveLayout(bitmap::decodeHeader(bytes.data()));
}

// The byte at offset i holds i + 1, so an expected value spells out where it was read: bfSize
// covers offsets 2 to 5, bytes 03 04 05 06, and reads 0x06050403. A shifted offset or the other
// byte order gives another number.
TEST(DecodeHeader, ReadsEveryFieldLittleEndianAtItsOffset) {
    std::vector<std::uint8_t> bytes(54);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    const bitmap::BitmapHeader h = bitmap::decodeHeader(bytes.data());
    EXPECT_EQ(h.bfType[0], 0x01);
    EXPECT_EQ(h.bfType[1], 0x02);
    EXPECT_EQ(h.bfSize, 0x06050403u);
    EXPECT_EQ(h.bfReserved, 0x0A090807u);
    EXPECT_EQ(h.bfOffBits, 0x0E0D0C0Bu);
    EXPECT_EQ(h.biSize, 0x1211100Fu);
    // The top byte is below 0x80, here and in the other signed fields, so these values are
    // positive; the sign has a test of its own.
    EXPECT_EQ(h.biWidth, 0x16151413);
    EXPECT_EQ(h.biHeight, 0x1A191817);
    EXPECT_EQ(h.biPlanes, 0x1C1Bu);
    EXPECT_EQ(h.biBitCount, 0x1E1Du);
    EXPECT_EQ(h.biCompression, 0x2221201Fu);
    EXPECT_EQ(h.biSizeImage, 0x26252423u);
    EXPECT_EQ(h.biXPelsPerMeter, 0x2A292827);
    EXPECT_EQ(h.biYPelsPerMeter, 0x2E2D2C2B);
    EXPECT_EQ(h.biClrUsed, 0x3231302Fu);
    EXPECT_EQ(h.biClrImportant, 0x36353433u);
}

TEST(EncodeHeader, WritesBackEveryByteDecodeHeaderRead) {
    // Distinct bytes at every offset, negative signed fields included (0x80 and up).
    std::vector<std::uint8_t> bytes(54);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Falls from 0xFF to 0x60 without wrapping. The top byte of biWidth, at offset 21, is
        // 0xC0, which makes the width negative.
        bytes[i] = static_cast<std::uint8_t>(0xFF - 3 * i);
    }
    // 0xAA is not in the pattern (0xFF - 0xAA is 85, no multiple of 3), so a byte that
    // encodeHeader leaves out differs from the input.
    std::vector<std::uint8_t> written(54, 0xAA);
    bitmap::encodeHeader(bitmap::decodeHeader(bytes.data()), written.data());
    EXPECT_EQ(written, bytes);
}

TEST(DecodeHeader, SignedFieldsKeepTheirSign) {
    BmpFields f;
    f.biWidth = -8;
    f.biHeight = INT32_MIN;
    f.biXPelsPerMeter = -1;
    const std::vector<std::uint8_t> bytes = testbmp::headerBytes(f);
    const bitmap::BitmapHeader h = bitmap::decodeHeader(bytes.data());
    EXPECT_EQ(h.biWidth, -8);
    EXPECT_EQ(h.biHeight, INT32_MIN);
    EXPECT_EQ(h.biXPelsPerMeter, -1);
}

// One row of the table: the name, five header fields to set, then five expected results. The rows
// are filled by position, so a field moved here silently changes what their numbers mean.
struct LayoutCase {
    const char* name;
    std::uint32_t bfOffBits;
    std::uint32_t biClrUsed;
    std::uint16_t biBitCount;
    std::int32_t biWidth;
    std::int32_t biHeight;
    // The height without its sign: -16 gives 16, and INT32_MIN gives 0x80000000, which fits only
    // because the type is unsigned.
    std::uint32_t rows;
    // bfOffBits minus the 54 header bytes, modulo 2^32: 62 gives 8, and 53 wraps to UINT32_MAX.
    std::uint32_t paletteGap;
    // biClrUsed when it is not zero, else a quarter of the gap rounded down, and 256 at most: a
    // gap of 7 gives 1, a biClrUsed of 300 gives 256.
    std::uint32_t paletteEntries;
    // Row bytes rounded up to a multiple of 4, in 32 bits. One bit at width 33 takes 5 bytes, so
    // 8. At 24 bits, width 1431655765 takes 0xFFFFFFFF bytes, and the rounding wraps to 0.
    std::uint32_t rowStride;
    // Rows times stride in 64 bits: 0x80000000 rows of 4 bytes make 0x200000000, which 32 bits
    // would cut to 0.
    std::uint64_t pixelAreaSize;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// The instantiated cases run under the suite name Cases/DeriveLayout, apart from the plain
// DeriveLayout test further down, which doesn't use this fixture.
class DeriveLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DeriveLayout, ComputesRowsPaletteAndStride) {
    const LayoutCase& c = GetParam();
    BmpFields f;
    f.bfOffBits = c.bfOffBits;
    f.biClrUsed = c.biClrUsed;
    f.biBitCount = c.biBitCount;
    f.biWidth = c.biWidth;
    f.biHeight = c.biHeight;
    const BitmapLayout layout = layoutOf(f);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.paletteGap, c.paletteGap);
    EXPECT_EQ(layout.paletteEntries, c.paletteEntries);
    EXPECT_EQ(layout.rowStride, c.rowStride);
    EXPECT_EQ(layout.pixelAreaSize, c.pixelAreaSize);
}

// Also the gap expected for an offset of 53, one below the headers' 54 bytes; an offset of 0 gives
// kMax - 53.
constexpr std::uint32_t kMax = UINT32_MAX;

// name, bfOffBits, biClrUsed, bits, width, height -> rows, gap, entries, stride, area
INSTANTIATE_TEST_SUITE_P(
    Cases, DeriveLayout,
    ::testing::Values(LayoutCase{"bottomFirst", 62, 0, 1, 8, 16, 16, 8, 2, 4, 64},
                      LayoutCase{"topFirst", 62, 0, 1, 8, -16, 16, 8, 2, 4, 64},
                      LayoutCase{"noPaletteRoom", 54, 0, 1, 8, 1, 1, 0, 0, 0, 0},
                      LayoutCase{"clrUsedCapped", 62, 300, 1, 8, 1, 1, 8, 256, 4, 4},
                      LayoutCase{"clrUsedMaxCapped", 62, kMax, 1, 8, 1, 1, 8, 256, 4, 4},
                      LayoutCase{"gapWrapsBelowHeaders", 53, 0, 1, 8, 1, 1, kMax, 256, 4, 4},
                      LayoutCase{"gapOfZeroOffset", 0, 0, 1, 8, 1, 1, kMax - 53, 256, 4, 4},
                      LayoutCase{"gapRemainderDropped", 61, 0, 1, 8, 1, 1, 7, 1, 4, 4},
                      LayoutCase{"gapOfThreeEntries", 66, 0, 1, 8, 1, 1, 12, 3, 4, 4},
                      LayoutCase{"oneBitWidth1", 62, 2, 1, 1, 1, 1, 8, 2, 4, 4},
                      LayoutCase{"oneBitWidth32", 62, 2, 1, 32, 1, 1, 8, 2, 4, 4},
                      LayoutCase{"oneBitWidth33", 62, 2, 1, 33, 3, 3, 8, 2, 8, 24},
                      LayoutCase{"fourBitWidth8", 118, 16, 4, 8, 1, 1, 64, 16, 4, 4},
                      LayoutCase{"fourBitWidth9", 118, 16, 4, 9, 1, 1, 64, 16, 8, 8},
                      LayoutCase{"eightBitWidth5", 1078, 0, 8, 5, 2, 2, 1024, 256, 8, 16},
                      LayoutCase{"widthZero", 62, 2, 1, 0, 5, 5, 8, 2, 0, 0},
                      LayoutCase{"widthZero24Bit", 54, 0, 24, 0, 5, 5, 0, 0, 0, 0},
                      LayoutCase{"negativeWidthHasNoRow", 62, 2, 1, -1, 1, 1, 8, 2, 0, 0},
                      LayoutCase{"negativeWidthMinus8HasNoRow", 62, 2, 1, -8, 1, 1, 8, 2, 0, 0},
                      LayoutCase{"negativeWidth8Bit", 62, 2, 8, -4, 1, 1, 8, 2, 0, 0},
                      LayoutCase{"eightBitWidthIsTheByteCount", 62, 2, 8, INT32_MAX, 1, 1, 8, 2,
                                 0x80000000u, 0x80000000u},
                      LayoutCase{"rgb24Width3", 54, 0, 24, 3, 2, 2, 0, 0, 12, 24},
                      LayoutCase{"rgb24WithPaletteUsesWidth", 54, 5, 24, 3, 1, 1, 0, 5, 4, 4},
                      LayoutCase{"rgb16", 54, 0, 16, 3, 1, 1, 0, 0, 8, 8},
                      LayoutCase{"twelveBitsNoPalette", 54, 0, 12, 3, 1, 1, 0, 0, 0, 0},
                      LayoutCase{"rgb32ByteCountWrapsToZero", 54, 0, 32, 1 << 30, 1, 1, 0, 0, 0, 0},
                      LayoutCase{"rgb24ByteCountWrapsPastRounding", 54, 0, 24, 1431655765, 1, 1, 0,
                                 0, 0, 0},
                      LayoutCase{"rgb24StrideNearTop", 54, 0, 24, 1431655764, 2, 2, 0, 0,
                                 0xFFFFFFFCu, 2 * 0xFFFFFFFCull},
                      LayoutCase{"heightMinimumIsTwoPow31Rows", 62, 2, 1, 8, INT32_MIN, 0x80000000u,
                                 8, 2, 4, 0x200000000ull}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(DeriveLayout, FlagsIndexedDepthsAndRle8) {
    // Compression stays at 1 while the depth varies, so rle8 must depend on the depth too. Depth 2
    // must not count as indexed, though it lies between 1 and 4.
    for (std::uint16_t bits : {0, 1, 2, 4, 8, 16, 24, 32}) {
        BmpFields f;
        f.biBitCount = bits;
        f.biCompression = 1;
        const BitmapLayout layout = layoutOf(f);
        EXPECT_EQ(layout.indexedDepth, bits == 1 || bits == 4 || bits == 8) << bits;
        EXPECT_EQ(layout.rle8, bits == 8) << bits;
    }
    // The depth stays at 8 and only the compression changes, to 2, which shows that 8 bits alone
    // don't set rle8.
    BmpFields rle4;
    rle4.biBitCount = 8;
    rle4.biCompression = 2;
    EXPECT_FALSE(layoutOf(rle4).rle8);
}

} // namespace
