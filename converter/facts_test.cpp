// The converter's own readers of picture fields, and its rule and turns, on bytes built here.
#include "facts.h"
#include "rule.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

bool readBytes(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const auto* bytes = static_cast<const Bytes*>(context);
    std::copy(bytes->begin() + static_cast<std::ptrdiff_t>(offset),
              bytes->begin() + static_cast<std::ptrdiff_t>(offset + count), into);
    return true;
}

facts::ByteSource sourceOf(const Bytes& bytes) {
    return {const_cast<Bytes*>(&bytes), bytes.size(), readBytes};
}

void put(Bytes& out, std::uint32_t value, int size, bool little) {
    for (int i = 0; i < size; ++i) {
        const int shift = little ? 8 * i : 8 * (size - 1 - i);
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void add(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
    }
}

void append(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A TIFF structure with one IFD of SHORT entries (tag, value) and RATIONAL ones
// (tag, numerator, denominator), in either byte order.
Bytes tiffWith(bool little, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& shorts,
               const std::vector<std::array<std::uint32_t, 3>>& rationals = {}) {
    Bytes out;
    append(out, little ? "II" : "MM");
    put(out, 42, 2, little);
    put(out, 8, 4, little);
    const std::uint32_t count = static_cast<std::uint32_t>(shorts.size() + rationals.size());
    put(out, count, 2, little);
    std::uint32_t data = 8 + 2 + 12 * count + 4; // the rationals' values after the IFD
    for (const auto& [tag, value] : shorts) {
        put(out, tag, 2, little);
        put(out, 3, 2, little);
        put(out, 1, 4, little);
        put(out, value, 2, little);
        put(out, 0, 2, little);
    }
    for (const auto& r : rationals) {
        put(out, r[0], 2, little);
        put(out, 5, 2, little);
        put(out, 1, 4, little);
        put(out, data, 4, little);
        data += 8;
    }
    put(out, 0, 4, little);
    for (const auto& r : rationals) {
        put(out, r[1], 4, little);
        put(out, r[2], 4, little);
    }
    return out;
}

// A JPEG's markers up to its scan: optional JFIF APP0 (unit, x, y) and an EXIF APP1.
Bytes jpegWith(int jfifUnit, std::uint16_t x, std::uint16_t y, const Bytes& exif) {
    Bytes out = {0xFF, 0xD8};
    if (jfifUnit >= 0) {
        add(out, {0xFF, 0xE0, 0, 16});
        append(out, std::string("JFIF\0", 5));
        add(out, {1, 2, static_cast<std::uint8_t>(jfifUnit)});
        put(out, x, 2, false);
        put(out, y, 2, false);
        add(out, {0, 0});
    }
    if (!exif.empty()) {
        add(out, {0xFF, 0xE1});
        put(out, static_cast<std::uint32_t>(exif.size() + 8), 2, false);
        append(out, std::string("Exif\0\0", 6));
        out.insert(out.end(), exif.begin(), exif.end());
    }
    add(out, {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
    return out;
}

TEST(PerMetre, RoundsHalfToEvenAndRefusesNonsense) {
    EXPECT_EQ(facts::perMetre(300), 11811);
    EXPECT_EQ(facts::perMetre(72), 2835);
    EXPECT_EQ(facts::perMetre(0.0254 * 2.5), 2); // 2.5 pixels per metre: to the even 2
    EXPECT_EQ(facts::perMetre(0.0254 * 3.5), 4);
    EXPECT_EQ(facts::perMetre(0), 0);
    EXPECT_EQ(facts::perMetre(-300), 0);
    EXPECT_EQ(facts::perMetre(NAN), 0);
    EXPECT_EQ(facts::perMetre(INFINITY), 0);
    EXPECT_EQ(facts::perMetre(1e9), 0); // beyond the 32-bit field
}

TEST(ReadJpeg, ResolutionFromJfifElseExifElse72AndOrientationFromExif) {
    struct Case {
        const char* what;
        Bytes jpeg;
        facts::Resolution resolution;
        std::uint32_t orientation;
    };
    const Bytes exifTurned = tiffWith(false, {{274, 6}});
    const Bytes exifInCm = tiffWith(true, {{0x0128, 3}, {274, 8}}, {{{0x011A, 100, 1}}});
    const Bytes exifBadRational = tiffWith(true, {{0x0128, 2}}, {{{0x011A, 100, 0}}});
    const Case cases[] = {
        {"JFIF in inches", jpegWith(1, 200, 100, {}), {7874, 3937}, 1},
        {"JFIF aspect only", jpegWith(0, 1, 1, {}), {0, 0}, 1},
        {"JFIF aspect, EXIF without a unit: 72", jpegWith(0, 1, 1, exifTurned), {2835, 2835}, 6},
        {"EXIF in centimetres", jpegWith(-1, 0, 0, exifInCm), {10000, 10000}, 8},
        {"EXIF rational over 0: 72", jpegWith(-1, 0, 0, exifBadRational), {2835, 2835}, 1},
        {"JFIF dpi wins over EXIF", jpegWith(1, 300, 300, exifInCm), {11811, 11811}, 8},
        {"JFIF in dots per centimetre", jpegWith(2, 40, 80, {}), {4000, 8000}, 1},
        {"JFIF per centimetre wins over EXIF", jpegWith(2, 40, 80, exifInCm), {4000, 8000}, 8},
    };
    for (const Case& c : cases) {
        facts::PageFacts page;
        ASSERT_TRUE(facts::readJpeg(sourceOf(c.jpeg), page)) << c.what;
        EXPECT_EQ(page.resolution.x, c.resolution.x) << c.what;
        EXPECT_EQ(page.resolution.y, c.resolution.y) << c.what;
        EXPECT_EQ(page.orientation, c.orientation) << c.what;
    }
}

TEST(ReadTiff, EachPagesTagsInEitherByteOrder) {
    for (const bool little : {true, false}) {
        // 282/283 in inches (unit 2), orientation 5, 16-bit signed samples.
        Bytes tiff = tiffWith(little, {{256, 9}, {257, 8}, {258, 16}, {274, 5}, {296, 2}, {339, 2}},
                              {{{282, 300, 1}}, {{283, 150, 1}}});
        std::vector<facts::PageFacts> pages;
        facts::TiffChain chain{};
        ASSERT_TRUE(facts::readTiff(sourceOf(tiff), pages, chain));
        EXPECT_EQ(chain, facts::TiffChain::Ends);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, 9u);
        EXPECT_EQ(pages[0].height, 8u);
        EXPECT_EQ(pages[0].bitsPerSample, 16u);
        EXPECT_EQ(pages[0].sampleFormat, 2u);
        EXPECT_EQ(pages[0].orientation, 5u);
        EXPECT_EQ(pages[0].resolution.x, 11811);
        EXPECT_EQ(pages[0].resolution.y, 5906);
    }
    // No unit (1) or one tag alone: no resolution; an orientation out of range is none.
    for (const auto& tiff : {tiffWith(true, {{296, 1}}, {{{282, 300, 1}}, {{283, 300, 1}}}),
                             tiffWith(true, {{274, 9}}, {{{282, 300, 1}}})}) {
        std::vector<facts::PageFacts> pages;
        facts::TiffChain chain{};
        ASSERT_TRUE(facts::readTiff(sourceOf(tiff), pages, chain));
        EXPECT_EQ(chain, facts::TiffChain::Ends);
        EXPECT_EQ(pages[0].resolution.x, 0);
        EXPECT_EQ(pages[0].orientation, 1u);
    }
}

// The next IFD's offset of a one-IFD TIFF made by tiffWith, set to `next`.
void setNextIfd(Bytes& tiff, std::uint32_t next) {
    const std::size_t count = tiff[8] | (tiff[9] << 8); // tiffWith's little-endian IFD
    for (int i = 0; i < 4; ++i) {
        tiff[10 + 12 * count + i] = static_cast<std::uint8_t>(next >> (8 * i));
    }
}

TEST(ReadTiff, AChainIsFollowedOnceAndItsEndTold) {
    struct Case {
        const char* what;
        std::uint32_t next;
        facts::TiffChain chain;
    };
    const Case cases[] = {
        {"an IFD whose next is itself", 8, facts::TiffChain::LoopsBack},
        {"a next IFD past the file's end", 4000, facts::TiffChain::CutShort},
        {"a next IFD whose entries run past the end", 1, facts::TiffChain::CutShort},
    };
    for (const auto& c : cases) {
        Bytes tiff = tiffWith(true, {{256, 9}, {257, 8}});
        setNextIfd(tiff, c.next);
        std::vector<facts::PageFacts> pages;
        facts::TiffChain chain{};
        ASSERT_TRUE(facts::readTiff(sourceOf(tiff), pages, chain)) << c.what;
        EXPECT_EQ(pages.size(), 1u) << c.what;
        EXPECT_EQ(chain, c.chain) << c.what;
    }
}

TEST(ReadTiff, LengthsPastTheFileAreNeverHeld) {
    // An ICC profile (34675, UNDEFINED) whose count claims nearly 4 GiB: no profile.
    Bytes tiff = tiffWith(true, {{256, 9}, {257, 8}});
    tiff[8] = 3; // a third entry, over the next-IFD offset, then a new one
    tiff.resize(10 + 24);
    put(tiff, 34675, 2, true);
    put(tiff, 7, 2, true);
    put(tiff, 0xFFFFFFF0u, 4, true);
    put(tiff, 8, 4, true);
    put(tiff, 0, 4, true);
    std::vector<facts::PageFacts> pages;
    facts::TiffChain chain{};
    ASSERT_TRUE(facts::readTiff(sourceOf(tiff), pages, chain));
    EXPECT_TRUE(pages[0].icc.empty());
    EXPECT_EQ(chain, facts::TiffChain::Ends);
}

// A PNG's signature and IHDR (3 x 2, 8-bit grey) with the CRC given.
Bytes pngHeader(std::uint32_t crc) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    put(png, 13, 4, false);
    append(png, "IHDR");
    put(png, 3, 4, false);
    put(png, 2, 4, false);
    add(png, {8, 0, 0, 0, 0});
    put(png, crc, 4, false);
    return png;
}

TEST(ReadPng, ChunksCutShortOrWithAWrongCrcAreTold) {
    constexpr std::uint32_t kIhdrCrc = 0xB81F39C6;
    // An eXIf chunk that claims 0x7FFFFFF0 bytes: never held, and told as cut short.
    Bytes cut = pngHeader(kIhdrCrc);
    put(cut, 0x7FFFFFF0u, 4, false);
    append(cut, "eXIfMM");
    // The same with a type of the signature's bytes, a line break among them.
    Bytes noType = pngHeader(kIhdrCrc);
    put(noType, 0x7FFFFFF0u, 4, false);
    add(noType, {'N', 'G', '\r', '\n', 0x1A, '\n'});
    // An IDAT whose CRC is wrong (Pillow checks only the chunks before it), then IEND.
    Bytes data = pngHeader(kIhdrCrc);
    put(data, 1, 4, false);
    append(data, "IDAT");
    add(data, {0, 0, 0, 0, 0});
    put(data, 0, 4, false);
    append(data, "IEND");
    struct Case {
        const char* what;
        Bytes png;
        facts::PngFault fault;
        const char* chunk;
    };
    const Case cases[] = {
        {"a chunk past the end", cut, facts::PngFault::CutShort, "eXIf"},
        {"a wrong CRC in IHDR", pngHeader(kIhdrCrc ^ 1), facts::PngFault::BadCrc, "IHDR"},
        {"a wrong CRC in IDAT", data, facts::PngFault::None, ""},
        {"a type of no letters", noType, facts::PngFault::CutShort, "0x4E470D0A"},
    };
    for (const auto& c : cases) {
        facts::PngFacts facts;
        facts::PageFacts page;
        facts::readPng(sourceOf(c.png), facts, page);
        EXPECT_EQ(facts.fault, c.fault) << c.what;
        EXPECT_STREQ(facts.faultChunk, c.chunk) << c.what;
    }
}

TEST(ReadGif, FramesTheirRectanglesTransparencyAndDisposal) {
    Bytes gif;
    append(gif, "GIF89a");
    put(gif, 20, 2, true);
    put(gif, 10, 2, true);
    add(gif, {0x80, 1, 0, 0, 0, 0, 255, 255, 255}); // a 2-entry global table
    add(gif, {'!', 0xF9, 4, 0x09, 0, 0, 1, 0});     // disposal 2, transparent 1
    add(gif, {',', 2, 0, 3, 0, 5, 0, 4, 0, 0, 2, 1, 0, 0});
    add(gif, {'!', 0xFE, 2, 'h', 'i', 0}); // a comment, skipped
    add(gif, {',', 0, 0, 0, 0, 20, 0, 10, 0, 0x80, 0, 0, 0, 1, 2, 3, 2, 1, 0, 0, ';'});
    facts::GifFacts facts;
    ASSERT_TRUE(facts::readGif(sourceOf(gif), facts));
    EXPECT_EQ(facts.width, 20u);
    EXPECT_EQ(facts.globalPalette.size(), 6u);
    ASSERT_EQ(facts.frames.size(), 2u);
    EXPECT_EQ(facts.frames[0].left, 2u);
    EXPECT_EQ(facts.frames[0].top, 3u);
    EXPECT_EQ(facts.frames[0].width, 5u);
    EXPECT_EQ(facts.frames[0].transparentIndex, 1);
    EXPECT_EQ(facts.frames[0].disposal, 2u);
    EXPECT_EQ(facts.frames[1].transparentIndex, -1); // a control block is one frame's only
    EXPECT_EQ(facts.frames[1].palette.size(), 6u);
}

// An icon's directory of entries (width, height, colours, bits); the pictures themselves
// are not read.
Bytes icoWith(const std::vector<std::array<std::uint32_t, 4>>& entries) {
    Bytes out;
    put(out, 0, 2, true);
    put(out, 1, 2, true);
    put(out, static_cast<std::uint32_t>(entries.size()), 2, true);
    for (const auto& [width, height, colours, bits] : entries) {
        add(out, {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(height),
                  static_cast<std::uint8_t>(colours), 0});
        put(out, 1, 2, true);
        put(out, bits, 2, true);
        put(out, 0, 4, true);
        put(out, 0, 4, true);
    }
    return out;
}

TEST(IcoShownEntry, TheLargestThenTheDeepestThenTheFirstOfThoseAlike) {
    struct Case {
        std::vector<std::array<std::uint32_t, 4>> entries;
        std::uint32_t shown;
    };
    const Case cases[] = {
        {{{16, 16, 0, 32}, {32, 32, 0, 32}, {24, 24, 0, 32}}, 1}, // the largest
        {{{32, 32, 0, 32}, {32, 32, 0, 32}}, 0},                  // alike: the first
        {{{32, 32, 0, 4}, {32, 32, 0, 8}}, 1},                    // the deepest
        {{{0, 0, 0, 8}, {255, 255, 0, 32}}, 0},                   // 0 is 256 a side
        {{{32, 32, 16, 0}, {32, 32, 2, 0}}, 0},                   // colours: 4 bits, 1 bit
        {{{32, 32, 0, 0}, {32, 32, 0, 32}}, 0},                   // neither: 256, the deepest
        {{{32, 32, 1, 0}, {32, 32, 0, 32}}, 0},                   // one colour: 256 too
        {{{32, 64, 0, 8}, {64, 32, 0, 8}}, 0},                    // one area: the first
        {{}, facts::kNoEntry},
    };
    for (const Case& c : cases) {
        const Bytes ico = icoWith(c.entries);
        EXPECT_EQ(facts::icoShownEntry(sourceOf(ico)), c.shown) << c.entries.size();
    }
    Bytes cut = icoWith({{16, 16, 0, 32}, {32, 32, 0, 32}});
    cut.resize(6 + 16 + 8); // the second entry cut short: the first, the one read
    EXPECT_EQ(facts::icoShownEntry(sourceOf(cut)), 0u);
}

TEST(PngRowsSize, CountsFilterBytesForEachAdam7Pass) {
    facts::PngFacts png;
    png.width = 10;
    png.height = 3;
    png.depth = 1;
    png.colour = 0;
    EXPECT_EQ(facts::pngRowsSize(png), 3u * (1 + 2));
    png.depth = 16;
    png.colour = 6;
    EXPECT_EQ(facts::pngRowsSize(png), 3u * (1 + 80));
    // 1 x 1 interlaced: only the first pass holds a pixel.
    png.width = png.height = 1;
    png.interlaced = true;
    EXPECT_EQ(facts::pngRowsSize(png), 1u + 8);
}

TEST(Rule, ThresholdsAtEachDepthWithoutRoundingOrOverflow) {
    EXPECT_TRUE(rule::blackGrey8(127));
    EXPECT_FALSE(rule::blackGrey8(128));
    EXPECT_TRUE(rule::blackGrey16(32767));
    EXPECT_FALSE(rule::blackGrey16(32768));
    EXPECT_FALSE(rule::blackFloat(NAN));
    EXPECT_TRUE(rule::blackFloat(0.4999999f));
    EXPECT_FALSE(rule::blackFloat(0.5f));
    // Luma exactly 127.5 (L = 127500) is white; one step of blue below it is black.
    EXPECT_FALSE(rule::blackRgba(0, 204, 68, 255, 255));
    EXPECT_TRUE(rule::blackRgba(0, 204, 67, 255, 255));
    // Opaque at full alpha is the opaque rule; alpha 0 is white whatever the colour.
    EXPECT_TRUE(rule::blackRgba(0, 204, 67, 65535, 65535) ==
                (2 * (299 * 0 + 587 * 204 + 114 * 67) * 257 < 1000 * 65535));
    EXPECT_FALSE(rule::blackRgba(0, 0, 0, 0, 255));
    // 16-bit black at alpha 32768 is black, at 32767 white: L a reaches 2^42 here.
    EXPECT_TRUE(rule::blackRgba(0, 0, 0, 32768, 65535));
    EXPECT_FALSE(rule::blackRgba(0, 0, 0, 32767, 65535));
    EXPECT_FALSE(rule::blackRgba(65535, 65535, 65535, 65535, 65535));
    // CMYK: (255 - ink)(255 - K) / 255 rounded, for every pair.
    for (std::uint32_t ink = 0; ink < 256; ++ink) {
        for (std::uint32_t key = 0; key < 256; ++key) {
            const std::uint32_t exact = ((255 - ink) * (255 - key) * 2 + 255) / 510;
            ASSERT_EQ(rule::inkToRgb(ink, key), exact) << ink << " " << key;
        }
    }
}

TEST(ShownRow, EachOrientationTurnsThePageOnce) {
    // A 3 x 2 page with one white pixel at (0, 0), the top left as stored.
    std::uint8_t bits[2] = {0x80, 0x00};
    const rule::BitPage page{3, 2, 1, bits};
    // Where that pixel is shown, (x, y), under each orientation.
    const std::uint32_t where[9][2] = {{0, 0}, {0, 0}, {2, 0}, {2, 1}, {0, 1},
                                       {0, 0}, {1, 0}, {1, 2}, {0, 2}};
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
        std::uint32_t w = 0, h = 0;
        rule::shownSize(orientation, 3, 2, w, h);
        EXPECT_EQ(w, orientation >= 5 ? 2u : 3u);
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t row[4];
            rule::shownRow(page, orientation, y, row, sizeof row);
            for (std::uint32_t x = 0; x < w; ++x) {
                const bool white = (row[x / 8] >> (7 - x % 8)) & 1;
                EXPECT_EQ(white, x == where[orientation][0] && y == where[orientation][1])
                    << "orientation " << orientation << " at " << x << "," << y;
            }
            EXPECT_EQ(row[1] | row[2] | row[3], 0); // the padding stays zero
        }
    }
}

TEST(BmpPrefix, HeadersAndPaletteOfTheCountedKind) {
    std::uint8_t prefix[62];
    rule::bmpPrefix(37, 5, 11811, 3937, prefix);
    const std::uint8_t expected[62] = {'B', 'M', 102,  0,    0,    0,    0,    0,    0, 0,  62,
                                       0,   0,   0, // file header: 62 + 5 rows of 8
                                       40,  0,   0,    0,    37,   0,    0,    0,    5, 0,  0,
                                       0,   1,   0,    1,    0,    0,    0,    0,    0, 40, 0,
                                       0,   0,   0x23, 0x2E, 0,    0,    0x61, 0x0F, 0, 0,  2,
                                       0,   0,   0,    2,    0,    0,    0, // resolution, 2 colours
                                       0,   0,   0,    0,    0xFF, 0xFF, 0xFF, 0};
    EXPECT_EQ(Bytes(prefix, prefix + 62), Bytes(expected, expected + 62));
    EXPECT_EQ(rule::bmpFileSize(131072, 131072), 2147483710u); // the first past 2 GiB
}

} // namespace

// A picture's signature decides before a document's marks: "%PDF-" in a PNG's text chunk or a
// JPEG's comment is the picture's; a PDF may follow a few bytes of anything; PostScript's "%!"
// counts only at the start.
TEST(KindOf, APicturesSignatureDecidesBeforeADocumentsMarks) {
    const auto bytesOf = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    const std::string jpeg = "\xFF\xD8\xFF\xFE";
    const struct {
        const char* name;
        std::string head;
        facts::Kind kind;
    } cases[] = {
        {"a PNG whose text holds %PDF-", png + "tEXtComment %PDF-1.4", facts::Kind::Png},
        {"a JPEG whose comment holds %PDF-", jpeg + "\x00\x10%PDF-1.7", facts::Kind::Jpeg},
        {"a GIF whose comment holds %PDF-", "GIF89a%PDF-1.4", facts::Kind::Gif},
        {"a TIFF that holds %PDF-", std::string("II*\0", 4) + "%PDF-", facts::Kind::Tiff},
        {"a PNM whose comment holds %PDF-", "P5\n# %PDF-1.4\n1 1\n255\n", facts::Kind::Unknown},
        {"a PSD that holds %PDF-", "8BPS%PDF-1.4", facts::Kind::Unknown},
        {"a PDF", "%PDF-1.4\n", facts::Kind::Pdf},
        {"a PDF after a few bytes", "\r\n\xEF\xBB\xBFjunk %PDF-1.4\n", facts::Kind::Pdf},
        {"a PDF past 1024 bytes", std::string(1020, ' ') + "%PDF-1.4", facts::Kind::Unknown},
        {"PostScript", "%!PS-Adobe-3.0\n", facts::Kind::PostScript},
        {"PostScript that holds %PDF-", "%!PS\n(%PDF-) pop\n", facts::Kind::Pdf},
        {"a DOS EPS", "\xC5\xD0\xD3\xC6", facts::Kind::PostScript},
        {"%! not at the start", " %!PS\n", facts::Kind::Unknown},
    };
    for (const auto& c : cases) {
        const Bytes bytes = bytesOf(c.head);
        EXPECT_EQ(facts::kindOf(sourceOf(bytes)), c.kind) << c.name;
    }
}
