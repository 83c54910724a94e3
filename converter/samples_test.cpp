// The rule a band at a time: each sample kind at the values where black turns white, the
// packing of a row's last byte, palettes past their entries, and the page sizes refused.
#include "picture.h"
#include "samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of `width` pixels, the band's bytes as given, through the rule: '1' white, '0'
// black, a character a pixel.
std::string whites(const samples::Layout& layout, const std::vector<std::uint8_t>& row,
                   std::uint32_t width) {
    picture::Page page;
    EXPECT_TRUE(picture::allocatePage(page, width, 1));
    samples::bandToBits(layout, row.data(), row.size(), 0, 1, page.bits);
    std::string out;
    for (std::uint32_t x = 0; x < width; ++x) {
        out += (page.bits.bits[x / 8] >> (7 - x % 8) & 1) != 0 ? '1' : '0';
    }
    picture::freePage(page);
    return out;
}

std::vector<std::uint8_t> u16s(std::initializer_list<std::uint16_t> values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), std::data(values), bytes.size()); // the machine's order
    return bytes;
}

template <typename T> std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

samples::Layout layoutOf(samples::Kind kind, std::uint32_t bits = 8) {
    samples::Layout layout;
    layout.kind = kind;
    layout.bits = bits;
    return layout;
}

struct Case {
    const char* what;
    samples::Layout layout;
    std::vector<std::uint8_t> row;
    std::uint32_t width;
    const char* expected;
};

TEST(Samples, EachKindTurnsWhiteExactlyAtHalfOfFullLuma) {
    using K = samples::Kind;
    const float nan = __builtin_nanf("");
    const Case cases[] = {
        {"grey 127 black, 128 white", layoutOf(K::Grey8), {0, 127, 128, 255}, 4, "0011"},
        // 2-bit levels 0..3 spread to 0, 85, 170, 255; 4-bit 7 is 119, 8 is 136.
        {"2-bit grey spread", layoutOf(K::GreyBits, 2), {0x1B}, 4, "0011"},
        {"4-bit grey spread", layoutOf(K::GreyBits, 4), {0x78}, 2, "01"},
        // 299 R + 587 G + 114 B: 127500 is white, 127499 black.
        {"red black, green white",
         layoutOf(K::Rgb8),
         {255, 0, 0, 0, 255, 0, 128, 128, 127},
         3,
         "011"},
        {"RGB at L = 127500 and 127499", layoutOf(K::Rgb8), {0, 204, 68, 2, 209, 37}, 2, "10"},
        // Over white: transparent black is white; black at alpha 128 is darker than half,
        // at 127 lighter.
        {"RGBA over white", layoutOf(K::Rgba8), {0, 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 127}, 3, "101"},
        {"grey + alpha", layoutOf(K::GreyAlpha8), {0, 255, 0, 0, 127, 255, 128, 255}, 4, "0101"},
        // Associated: 299 r + 587 g + 114 b + 1000 (255 - a) reaching 127500.
        {"premultiplied", layoutOf(K::Premultiplied8), {0, 0, 0, 127, 0, 0, 0, 128}, 2, "10"},
        // No ink is white; C = M = Y = K = 64 gives 143 each, white.
        {"CMYK formula", layoutOf(K::Cmyk8), {0, 0, 0, 0, 0, 0, 0, 255, 64, 64, 64, 64}, 3, "101"},
        {"16-bit grey at 32767, 32768", layoutOf(K::Grey16), u16s({32767, 32768}), 2, "01"},
        {"16-bit white is zero", layoutOf(K::Grey16WhiteIsZero), u16s({32767, 32768}), 2, "10"},
        {"16-bit RGB", layoutOf(K::Rgb16), u16s({32768, 32768, 32768, 32767, 32767, 32767}), 2,
         "10"},
        {"16-bit RGBA transparent", layoutOf(K::Rgba16), u16s({0, 0, 0, 0, 0, 0, 0, 65535}), 2,
         "10"},
        {"16-bit grey + alpha", layoutOf(K::GreyAlpha16), u16s({0, 32767, 0, 32768}), 2, "10"},
        {"32-bit at one half", layoutOf(K::Grey32),
         bytesOf<std::uint32_t>({0x7FFFFFFF, 0x80000000}), 2, "01"},
        {"float", layoutOf(K::Float32), bytesOf<float>({0.49999997f, 0.5f, nan}), 3, "011"},
        {"double", layoutOf(K::Float64), bytesOf<double>({0.49999999999999994, 0.5}), 2, "01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(whites(c.layout, c.row, c.width), c.expected) << c.what;
    }
}

// Every 8-bit colour through the band's RGB road (vector code where the processor has it,
// each row's last pixels by the plain loop), against the rule for one pixel; rows of
// widths that end on and off the vector code's blocks of 32 pixels and a byte's 8.
TEST(Samples, EveryRgbColourTakesTheRuleOfOnePixel) {
    constexpr std::uint32_t kColours = 1u << 24;
    for (const std::uint32_t width : {4096u, 4097u, 33u, 31u, 7u}) {
        const std::uint32_t height = (kColours + width - 1) / width;
        std::vector<std::uint8_t> band(std::size_t{width} * height * 3);
        for (std::uint32_t c = 0; c < kColours; ++c) {
            band[3 * std::size_t{c}] = static_cast<std::uint8_t>(c >> 16);
            band[3 * std::size_t{c} + 1] = static_cast<std::uint8_t>(c >> 8);
            band[3 * std::size_t{c} + 2] = static_cast<std::uint8_t>(c);
        }
        picture::Page page;
        ASSERT_TRUE(picture::allocatePage(page, width, height));
        samples::bandToBits(layoutOf(samples::Kind::Rgb8), band.data(), std::size_t{width} * 3, 0,
                            height, page.bits);
        std::uint32_t wrong = 0, first = 0;
        for (std::uint32_t c = 0; c < kColours; ++c) {
            const std::uint32_t x = c % width, y = c / width;
            const bool white =
                (page.bits.bits[y * page.bits.stride + x / 8] >> (7 - x % 8) & 1) != 0;
            if (white == rule::blackRgba(c >> 16, c >> 8 & 255, c & 255, 255, 255)) {
                first = wrong++ == 0 ? c : first;
            }
        }
        EXPECT_EQ(wrong, 0u) << "width " << width << ", first colour 0x" << std::hex << first;
        picture::freePage(page);
    }
}

// Every 8-bit grey in every place of a block of 32 (the vector code's) and past it.
TEST(Samples, EveryGreyTakesTheRuleOfOnePixel) {
    for (const std::uint32_t width : {8192u, 8195u, 37u}) {
        std::vector<std::uint8_t> row(width);
        for (std::uint32_t x = 0; x < width; ++x) {
            row[x] = static_cast<std::uint8_t>(x / 32 + x % 32); // each value at each place
        }
        std::string expected;
        for (const std::uint8_t g : row) {
            expected += rule::blackGrey8(g) ? '0' : '1';
        }
        EXPECT_EQ(whites(layoutOf(samples::Kind::Grey8), row, width), expected) << width;
    }
}

TEST(Samples, TransparentGreyAndColourAreWhite) {
    samples::Layout grey = layoutOf(samples::Kind::Grey8);
    grey.transparent = true;
    grey.transparentValue[0] = 10;
    EXPECT_EQ(whites(grey, {10, 11}, 2), "10");
    samples::Layout rgb = layoutOf(samples::Kind::Rgb16);
    rgb.transparent = true;
    rgb.transparentValue[0] = 1;
    rgb.transparentValue[1] = 2;
    rgb.transparentValue[2] = 3;
    EXPECT_EQ(whites(rgb, u16s({1, 2, 3, 1, 2, 4}), 2), "10");
}

TEST(Samples, RowsPackMostSignificantBitFirstAndClearTheirPadding) {
    // 11 pixels: the second byte holds three, its five low bits zero; bilevel rows are
    // copied with their stored padding bits cleared.
    samples::Layout grey = layoutOf(samples::Kind::Grey8);
    const std::vector<std::uint8_t> row = {255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 0};
    picture::Page page;
    ASSERT_TRUE(picture::allocatePage(page, 11, 1));
    samples::bandToBits(grey, row.data(), row.size(), 0, 1, page.bits);
    EXPECT_EQ(page.bits.bits[0], 0xA1);
    EXPECT_EQ(page.bits.bits[1], 0xC0);
    samples::Layout bilevel = layoutOf(samples::Kind::Bilevel);
    const std::uint8_t stored[2] = {0x5A, 0xFF};
    samples::bandToBits(bilevel, stored, 2, 0, 1, page.bits);
    EXPECT_EQ(page.bits.bits[0], 0x5A);
    EXPECT_EQ(page.bits.bits[1], 0xE0);
    picture::freePage(page);
}

TEST(Samples, PaletteEntriesPastThePaletteAreBlackAtTheirAlpha) {
    const std::uint8_t rgb[6] = {255, 255, 255, 0, 0, 0};
    const std::uint8_t alpha[4] = {255, 0, 255, 0};
    samples::Layout palette = layoutOf(samples::Kind::Palette, 2);
    samples::paletteWhites(rgb, 2, alpha, 4, palette.whiteEntry);
    // Index 0 white, 1 transparent black (white), 2 past the entries (black), 3 past them
    // but transparent (white).
    EXPECT_EQ(whites(palette, {0x1B}, 4), "1101");
    samples::paletteWhites(rgb, 2, nullptr, 0, palette.whiteEntry);
    EXPECT_EQ(whites(palette, {0x1B}, 4), "1000");
}

TEST(PageSizes, BwtallysLimitsAreRefusedBeforeAnythingIsWritten) {
    EXPECT_EQ(picture::bmpSizeRefusal(2480, 3508), L"");
    EXPECT_EQ(picture::bmpSizeRefusal(0, 0), L"");
    // 62 + 4 * 536870896 = 2147483646 bytes: counted; one row more passes 2 GiB.
    EXPECT_EQ(picture::bmpSizeRefusal(1, 536870896), L"");
    EXPECT_EQ(picture::bmpSizeRefusal(1, 536870897),
              L"a page of 1 x 536870897 pixels makes a BMP of 2147483650 bytes, and bwtally "
              L"counts files under 2 GiB (2147483648 bytes)");
    // A side past 2^31 - 1 is no BMP, however small the file.
    EXPECT_EQ(picture::bmpSizeRefusal(3000000000u, 1),
              L"a page of 3000000000 x 1 pixels, and a BMP that bwtally counts is at most "
              L"2147483647 pixels a side");
    EXPECT_NE(picture::bmpSizeRefusal(2147483648u, 0), L"");
}

} // namespace
