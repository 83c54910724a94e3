// All-white images of more than 2^32 pixels, one for each way the count walks the pixel
// area: every bit of a row counts, a row mask leaves the padding out, or the rows are too
// long for the mask and are counted one by one. A white count narrowed to 32 bits anywhere
// on a path wraps here. About 540 MB each, in memory.
#include "bitmap/bitmap.h"
#include "bmp_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct WideImage {
    const char* path;   // the way the count takes, as the test's name
    std::int32_t width; // pixels a row
};

void PrintTo(const WideImage& image, std::ostream* os) {
    *os << image.path << " (width " << image.width << ")";
}

class AllWhiteBeyond2Pow32 : public ::testing::TestWithParam<WideImage> {};

TEST_P(AllWhiteBeyond2Pow32, CountsEveryPixelWhiteOnEachKernel) {
    const std::int32_t width = GetParam().width;
    // Just enough rows for more than 2^32 pixels.
    const auto rows = static_cast<std::int32_t>((std::uint64_t{1} << 32) / width + 1);
    const testbmp::BmpFields fields = testbmp::monochrome(width, rows);
    std::vector<std::uint8_t> file = testbmp::bmpFile(fields, {});
    const bitmap::BitmapHeader header = bitmap::decodeHeader(file.data());
    const bitmap::BitmapLayout layout = bitmap::deriveLayout(header);
    file.resize(file.size() + layout.pixelAreaSize, 0xFF);
    ASSERT_EQ(
        bitmap::validateBitmap(header, layout, static_cast<std::uint32_t>(file.size())).view(), "");

    const std::uint64_t pixels =
        std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(rows);
    ASSERT_GT(pixels, std::uint64_t{UINT32_MAX});
    for (const bitmap::TallyKernel kernel :
         {bitmap::TallyKernel::Portable, bitmap::TallyKernel::Popcnt}) {
        if (!bitmap::tallyKernelIsSupported(kernel)) {
            continue;
        }
        const bitmap::PixelTally tally =
            bitmap::tallyPixelsWith(kernel, file.data(), header, layout);
        EXPECT_EQ(tally.white, pixels) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(tally.black, 0u) << "kernel " << static_cast<int>(kernel);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AllWhiteBeyond2Pow32,
    ::testing::Values(
        // 8,192 bytes a row, no padding: every bit counts.
        WideImage{"EveryBitCounts", 65536},
        // 1,000 bytes a row, one bit of them padding: a mask of lcm(1000, 64) = 8,000 bytes.
        WideImage{"RowMask", 7999},
        // 1,028 bytes a row: lcm(1028, 64) = 16,448 bytes is more than the mask holds.
        WideImage{"RowByRow", 8193}),
    [](const ::testing::TestParamInfo<WideImage>& info) { return std::string(info.param.path); });

} // namespace
