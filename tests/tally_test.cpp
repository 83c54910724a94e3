// The tally, with each of its kernels, against the bit-by-bit model, and the report text.
#include "bitmap/bitmap.h"
#include "bmp_writer.h"
#include "guarded_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using testbmp::BmpFields;
using testbmp::monochrome;

struct Image {
    std::vector<std::uint8_t> bytes;
    bitmap::BitmapHeader header;
    bitmap::BitmapLayout layout;
};

Image accepted(const BmpFields& fields, const std::vector<std::uint8_t>& pixels) {
    Image image;
    image.bytes = testbmp::bmpFile(fields, pixels);
    image.header = bitmap::decodeHeader(image.bytes.data());
    image.layout = bitmap::deriveLayout(image.header);
    const bitmap::ValidationMessage verdict = bitmap::validateBitmap(
        image.header, image.layout, static_cast<std::uint32_t>(image.bytes.size()));
    EXPECT_EQ(verdict.view(), "");
    return image;
}

// The header and layout of `fields`, without a file: for pixels placed in memory of their
// own, and for report texts.
Image headerOnly(const BmpFields& fields) {
    Image image;
    const std::vector<std::uint8_t> bytes = testbmp::headerBytes(fields);
    image.header = bitmap::decodeHeader(bytes.data());
    image.layout = bitmap::deriveLayout(image.header);
    return image;
}

// A width x rows image whose rows start at `offBits`.
Image headerOnly(std::int32_t width, std::int32_t rows, std::uint32_t offBits) {
    return headerOnly(
        testbmp::with(monochrome(width, rows), [&](BmpFields& f) { f.bfOffBits = offBits; }));
}

constexpr bitmap::TallyKernel kKernels[] = {bitmap::TallyKernel::Portable,
                                            bitmap::TallyKernel::Popcnt};

std::string kernelName(bitmap::TallyKernel kernel) {
    return kernel == bitmap::TallyKernel::Portable ? "Portable" : "Popcnt";
}

// The program's own choice, every kernel this processor runs, and the model.
void expectTally(const Image& image, std::uint64_t black, std::uint64_t white) {
    const bitmap::PixelTally fast =
        bitmap::tallyPixels(image.bytes.data(), image.header, image.layout);
    EXPECT_EQ(fast.black, black);
    EXPECT_EQ(fast.white, white);
    for (const bitmap::TallyKernel kernel : kKernels) {
        if (bitmap::tallyKernelIsSupported(kernel)) {
            const bitmap::PixelTally tally =
                bitmap::tallyPixelsWith(kernel, image.bytes.data(), image.header, image.layout);
            EXPECT_EQ(tally.black, black) << kernelName(kernel);
            EXPECT_EQ(tally.white, white) << kernelName(kernel);
        }
    }
    const bitmap::PixelTally model =
        bitmap::tallyPixelsBitByBit(image.bytes.data(), image.header, image.layout);
    EXPECT_EQ(model.black, black);
    EXPECT_EQ(model.white, white);
}

TEST(TallyPixels, HighBitsComeFirst) {
    expectTally(accepted(monochrome(8, 1), {0xF0, 0, 0, 0}), 4, 4);
    expectTally(accepted(monochrome(3, 1), {0xA0, 0, 0, 0}), 1, 2);
    expectTally(accepted(monochrome(3, 1), {0x1F, 0xFF, 0xFF, 0xFF}), 3, 0);
}

TEST(TallyPixels, IgnoresPaddingBitsAndBytes) {
    // 10 pixels: all of byte 0, the two high bits of byte 1; the rest is padding.
    expectTally(accepted(monochrome(10, 1), {0xFF, 0xBF, 0xFF, 0xFF}), 1, 9);
    expectTally(accepted(monochrome(10, 2), {0x00, 0x3F, 0xFF, 0xFF, 0x00, 0x7F, 0xFF, 0xFF}), 19,
                1);
}

TEST(TallyPixels, IgnoresPaletteColours) {
    Image image = accepted(monochrome(8, 1), {0x0F, 0, 0, 0});
    // White first, black second: bit 0 is still black.
    for (std::size_t i = 54; i < 58; ++i) {
        image.bytes[i] = 0xFF;
    }
    for (std::size_t i = 58; i < 62; ++i) {
        image.bytes[i] = 0x00;
    }
    expectTally(image, 4, 4);
}

TEST(TallyPixels, ZeroHeightCountsNothing) {
    expectTally(accepted(monochrome(16, 0), {}), 0, 0);
}

TEST(TallyPixels, RowOrderDoesNotChangeCounts) {
    const std::vector<std::uint8_t> rows = testbmp::paddedRows({{0xFF, 0x80}, {0x01, 0x00}});
    const Image bottomFirst = accepted(monochrome(12, 2), rows);
    const Image topFirst = accepted(monochrome(12, -2), rows);
    expectTally(bottomFirst, 14, 10);
    expectTally(topFirst, 14, 10);
}

// Random widths, bytes and padding, stored either way up: the word-wide tally must equal
// the bit-by-bit model everywhere, and black + white must be every pixel.
TEST(TallyPixels, EqualsBitByBitModelOnRandomImages) {
    std::mt19937 random(20261218);
    std::uniform_int_distribution<int> widthOf(1, 300);
    std::uniform_int_distribution<int> heightOf(0, 9);
    std::uniform_int_distribution<int> byteOf(0, 255);
    for (int round = 0; round < 2000; ++round) {
        const int width = widthOf(random);
        const int height = heightOf(random);
        const std::size_t stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
        std::vector<std::uint8_t> pixels(stride * static_cast<std::size_t>(height));
        for (auto& byte : pixels) {
            byte = static_cast<std::uint8_t>(byteOf(random));
        }
        const Image image = accepted(monochrome(width, round % 2 == 0 ? height : -height), pixels);
        const bitmap::PixelTally fast =
            bitmap::tallyPixels(image.bytes.data(), image.header, image.layout);
        const bitmap::PixelTally model =
            bitmap::tallyPixelsBitByBit(image.bytes.data(), image.header, image.layout);
        ASSERT_EQ(fast.white, model.white) << width << "x" << height;
        ASSERT_EQ(fast.black, model.black) << width << "x" << height;
        ASSERT_EQ(fast.black + fast.white, std::uint64_t(width) * std::uint64_t(height));
    }
}

TEST(TallyKernels, ThePortableOneRunsEverywhereAndTheChosenOneRunsHere) {
    EXPECT_TRUE(bitmap::tallyKernelIsSupported(bitmap::TallyKernel::Portable));
    EXPECT_TRUE(bitmap::tallyKernelIsSupported(bitmap::chosenTallyKernel()));
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(bitmap::chosenTallyKernel() == bitmap::TallyKernel::Popcnt,
              __builtin_cpu_supports("popcnt") != 0);
#endif
}

class EachKernel : public ::testing::TestWithParam<bitmap::TallyKernel> {
  protected:
    void SetUp() override {
        if (!bitmap::tallyKernelIsSupported(GetParam())) {
            GTEST_SKIP() << "this processor lacks the instructions of " << kernelName(GetParam());
        }
    }
};

// Every width up to 600 (strides of 4 to 76 bytes, with and without padding, masks of every
// period up to 1,216 bytes), and wide rows: odd and even, with periods that fit the mask and
// ones that don't (counted row by row).
std::vector<std::int32_t> widthsToCheck() {
    std::vector<std::int32_t> widths;
    for (std::int32_t width = 1; width <= 600; ++width) {
        widths.push_back(width);
    }
    for (const std::int32_t width : {2049, 4097, 8191, 8193, 12289, 32767, 32768, 65535, 100001}) {
        widths.push_back(width);
    }
    return widths;
}

// The pixel area, random bytes padding included, placed three ways: its first byte right
// after an inaccessible page, its last byte right before one, and behind headers at
// bfOffBits from a page start, for offsets 0 to 7 past a multiple of 8 and 62, 66 and 118.
// The kernel must equal the model wherever it lies, and read nothing outside it.
TEST_P(EachKernel, EqualsTheModelForEveryWidthOffsetAndPlacement) {
    const bitmap::TallyKernel kernel = GetParam();
    constexpr std::uint32_t kOffsets[] = {56, 57, 58, 59, 60, 61, 62, 63, 66, 118};
    constexpr std::uint32_t kLargestOffset = 118;
    std::mt19937 random(1812);
    for (const std::int32_t width : widthsToCheck()) {
        for (const std::int32_t rows : {1, 2, 5, width <= 600 ? 67 : 3}) {
            const Image model = headerOnly(width, rows, 62);
            const auto areaLength = static_cast<std::size_t>(model.layout.pixelAreaSize);
            std::vector<std::uint8_t> file(62 + areaLength);
            for (std::uint8_t& byte : file) {
                byte = static_cast<std::uint8_t>(random());
            }
            const std::uint8_t* area = file.data() + 62;
            const bitmap::PixelTally expected =
                bitmap::tallyPixelsBitByBit(file.data(), model.header, model.layout);
            const auto expectPlacedAt = [&](std::uint8_t* at, std::uint32_t offBits,
                                            const char* where) {
                std::memcpy(at, area, areaLength);
                const Image placed = headerOnly(width, rows, offBits);
                const bitmap::PixelTally tally =
                    bitmap::tallyPixelsWith(kernel, at - offBits, placed.header, placed.layout);
                ASSERT_EQ(tally.white, expected.white) << width << "x" << rows << ", " << where;
                ASSERT_EQ(tally.black, expected.black) << width << "x" << rows << ", " << where;
            };

            const testmem::GuardedMemory flush(areaLength);
            expectPlacedAt(flush.first(), 62, "after a guard page");
            expectPlacedAt(flush.end() - areaLength, 62, "before a guard page");
            const testmem::GuardedMemory behindHeaders(kLargestOffset + areaLength);
            for (const std::uint32_t offBits : kOffsets) {
                expectPlacedAt(behindHeaders.first() + offBits, offBits, "behind the headers");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EachKernel, ::testing::ValuesIn(kKernels),
                         [](const ::testing::TestParamInfo<bitmap::TallyKernel>& info) {
                             return kernelName(info.param);
                         });

TEST(FormatReport, NamesTheFileAsTypedThenSummarises) {
    const Image image = accepted(monochrome(8, 2), {0xF0, 0, 0, 0, 0, 0, 0, 0});
    const bitmap::PixelTally tally{12, 4};
    EXPECT_EQ(bitmap::formatReport("Scan.BMP", image.header, image.layout, tally).view(),
              "\nScan.BMP\nImage 8x2, soit 16 pixels, 12 noir, 4 blanc, total 16\n");
    EXPECT_EQ(bitmap::formatReport("50%d%s.bmp", image.header, image.layout, tally).view(),
              "\n50%d%s.bmp\nImage 8x2, soit 16 pixels, 12 noir, 4 blanc, total 16\n");
}

struct LargeReportCase {
    std::int32_t width;
    std::int32_t height;
    bitmap::PixelTally tally;
    const char* summary;
};

TEST(FormatReport, PrintsCountsBeyond32BitsExactly) {
    const std::vector<LargeReportCase> cases = {
        {65536,
         -65537,
         {4295032832u - 7, 7},
         "65536x65537, soit 4295032832 pixels, 4295032825 "
         "noir, 7 blanc, total 4295032832"},
        // 2^34 pixels, about what a 2 GiB 1-bit file holds: counts of 11 digits.
        {131072,
         131072,
         {17179869184u - 10000000000u, 10000000000u},
         "131072x131072, soit 17179869184 pixels, 7179869184 noir, 10000000000 blanc, total "
         "17179869184"},
    };
    for (const LargeReportCase& c : cases) {
        const Image image = headerOnly(monochrome(c.width, c.height));
        EXPECT_EQ(bitmap::formatReport("big.bmp", image.header, image.layout, c.tally).view(),
                  std::string("\nbig.bmp\nImage ") + c.summary + "\n");
    }
}

TEST(FormatReport, HoldsTheLongestNameAndCounts) {
    // 20-digit counts, the widest the record allows, after the longest name.
    const std::string name(bitmap::kLongestReportName, 'n');
    const Image image = headerOnly(monochrome(INT32_MAX, INT32_MIN));
    const bitmap::PixelTally tally{UINT64_MAX, 0};
    EXPECT_EQ(bitmap::formatReport(name, image.header, image.layout, tally).view(),
              "\n" + name +
                  "\nImage 2147483647x2147483648, soit 4611686016279904256 pixels, "
                  "18446744073709551615 noir, 0 blanc, total 18446744073709551615\n");
}

} // namespace
