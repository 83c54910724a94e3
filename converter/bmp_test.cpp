// The BMP, icon and Netpbm readers on files written here byte by byte, so that each case
// shows its header: the page each gives (its rows, "#" black, "." white, top first) or its
// refusal in Pillow's words. Their agreement with the Python converter on every road is
// test_bmp_suite.py's; these pin the roads themselves.
#include "picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// The header fields a case sets; the rest as a plain 40-byte header gives them.
struct Bmp {
    std::uint32_t headerSize = 40;
    std::int32_t width = 4, height = 1;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t colours = 0;
    Bytes masks;   // after a 40-byte header (bit fields)
    Bytes palette; // B, G, R, 0 an entry
    Bytes rows;
};

// "BM", the file's size, reserved, bfOffBits (the rows right after the palette); the info
// header: size, width, height, planes 1, bits, compression, the rows' size, 2835 pixels a
// metre both ways, colours used, important 0; zeros to the header's size.
Bytes bmpBytes(const Bmp& f) {
    Bytes info;
    put32(info, f.headerSize);
    put32(info, static_cast<std::uint32_t>(f.width));
    put32(info, static_cast<std::uint32_t>(f.height));
    put16(info, 1);
    put16(info, f.bits);
    put32(info, f.compression);
    put32(info, static_cast<std::uint32_t>(f.rows.size()));
    put32(info, 2835);
    put32(info, 2835);
    put32(info, f.colours);
    put32(info, 0);
    info.resize(f.headerSize, 0);
    const auto offset =
        static_cast<std::uint32_t>(14 + info.size() + f.masks.size() + f.palette.size());
    Bytes out = {'B', 'M'};
    put32(out, offset + static_cast<std::uint32_t>(f.rows.size()));
    put32(out, 0);
    put32(out, offset);
    append(out, info);
    append(out, f.masks);
    append(out, f.palette);
    append(out, f.rows);
    return out;
}

Bytes entries(std::initializer_list<std::uint32_t> bgr) {
    Bytes out;
    for (std::uint32_t c : bgr) {
        out.push_back(static_cast<std::uint8_t>(c >> 16));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

struct Outcome {
    std::vector<std::string> rows; // the page, when converted
    std::wstring reason;           // the refusal, when refused
};

// The page as rows of "#" and ".", or the refusal.
Outcome convert(const Bytes& bytes, const char* extension) {
    static int counter = 0;
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("bmp_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + extension))
            .string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    Outcome outcome;
    picture::Picture picture;
    if (!picture::openPicture(path, picture, outcome.reason)) {
        std::remove(path.c_str());
        return outcome;
    }
    picture::Page page;
    if (picture.reader->decodePage(picture, 0, page, outcome.reason, [] { return false; })) {
        for (std::uint32_t y = 0; y < page.bits.height; ++y) {
            std::string row;
            for (std::uint32_t x = 0; x < page.bits.width; ++x) {
                const std::uint8_t byte = page.bits.bits[y * page.bits.stride + x / 8];
                row += (byte >> (7 - x % 8)) & 1 ? '.' : '#';
            }
            outcome.rows.push_back(row);
        }
    }
    picture::freePage(page);
    picture.reader->close(picture);
    std::remove(path.c_str());
    return outcome;
}

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> rows;
    std::wstring reason;
};

Bmp with(Bmp bmp, void (*change)(Bmp&)) {
    change(bmp);
    return bmp;
}

// Rows of 24-bit pixels: 0 black, 1 white, each row padded to 4 bytes.
Bytes rgbRows(std::initializer_list<std::initializer_list<int>> rows) {
    Bytes out;
    for (const auto& row : rows) {
        std::size_t n = 0;
        for (int v : row) {
            for (int i = 0; i < 3; ++i) {
                out.push_back(v ? 255 : 0);
            }
            n += 3;
        }
        while (n % 4 != 0) {
            out.push_back(0);
            ++n;
        }
    }
    return out;
}

TEST(BmpReader, EachRoadGivesPillowsPixelsOrItsRefusal) {
    const Bmp rgb{40, 3, 2, 24, 0, 0, {}, {}, rgbRows({{1, 0, 0}, {0, 1, 1}})};
    const Case cases[] = {
        // Bottom row first; a negative height (its top byte 0xFF) the top row first.
        {"24-bit bottom-up", bmpBytes(rgb), {"#..", ".##"}, L""},
        {"24-bit top-down",
         bmpBytes(with(rgb, [](Bmp& b) { b.height = -2; })),
         {".##", "#.."},
         L""},
        // A palette past whose entries the indices are black.
        {"8-bit palette, an index past it",
         bmpBytes({40, 4, 1, 8, 0, 2, {}, entries({0xFFFFFF, 0x202020}), {0, 1, 2, 255}}),
         {".###"},
         L""},
        // Two entries, black then white: Pillow's mode 1, whatever the depth (here the
        // 8-bit row read as bits: 0x80 is one white pixel and seven black).
        {"8-bit rows of a black and white palette",
         bmpBytes({40, 8, 1, 8, 0, 2, {}, entries({0, 0xFFFFFF}), {0x80, 1, 1, 1, 1, 1, 1, 1}}),
         {".#######"},
         L""},
        // One black entry: a grey ramp, mode L over the packed rows (bytes, not bits).
        {"1-bit rows of a one-entry ramp",
         bmpBytes({40, 2, 1, 1, 0, 1, {}, entries({0}), {0x80, 0x7F, 0, 0}}),
         {".#"},
         L""},
        // 5-6-5 bit fields; 4-4-4 ones Pillow refuses.
        {"16-bit 5-6-5",
         bmpBytes({40,
                   2,
                   1,
                   16,
                   3,
                   0,
                   {0, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0},
                   {},
                   {0xFF, 0xFF, 0x00, 0xF8}}),
         {".#"},
         L""},
        {"16-bit 4-4-4",
         bmpBytes(
             {40, 2, 1, 16, 3, 0, {0, 0x0F, 0, 0, 0xF0, 0, 0, 0, 0x0F, 0, 0, 0}, {}, {0, 0, 0, 0}}),
         {},
         L"Unsupported BMP bitfields layout"},
        // RLE8 (a palette of no black: mode P): a run cut at the row's end; Pillow's
        // delta, read from the two bytes after the two it checks (right 1, up 1: four
        // zeros, the top row black); the bitmap's end.
        {"RLE8 runs and a delta",
         bmpBytes(
             {40, 3, 2, 8, 1, 2, {}, entries({1, 0xFFFFFF}), {5, 1, 0, 0, 0, 2, 9, 9, 1, 1, 0, 1}}),
         {"###", "..."},
         L""},
        {"RLE8 ending early",
         bmpBytes({40, 3, 2, 8, 1, 2, {}, entries({1, 0xFFFFFF}), {3, 1, 0, 1}}),
         {},
         L"not enough image data"},
        // Mode 1 (black and white) takes no RLE.
        {"RLE8 of a black and white palette",
         bmpBytes({40, 3, 1, 8, 1, 2, {}, entries({0, 0xFFFFFF}), {3, 1, 0, 1}}),
         {},
         L"unknown raw mode for given image mode"},
        // RLE4 absolute run of 3: a byte read (two pixels, the odd third lost), the file
        // aligned to 16 bits past the second 0x10; then the row's end.
        {"RLE4 absolute run",
         bmpBytes({40, 4, 1, 4, 2, 2, {}, entries({1, 0xFFFFFF}), {0, 3, 0x10, 0x10, 0, 0, 0, 1}}),
         {".###"},
         L""},
        {"52-byte header",
         bmpBytes(with(rgb, [](Bmp& b) { b.headerSize = 52; })),
         {},
         L"Unsupported BMP header type (52)"},
        {"rows cut within the second",
         bmpBytes(with(rgb, [](Bmp& b) { b.rows.resize(17); })),
         {},
         L"image file is truncated (5 bytes not processed)"},
        {"RLE compression 4",
         bmpBytes(with(rgb, [](Bmp& b) { b.compression = 4; })),
         {},
         L"Unsupported BMP compression (4)"},
        {"palette of 300 entries",
         bmpBytes({40, 1, 1, 8, 0, 300, {}, Bytes(1200), {0, 0, 0, 0}}),
         {},
         L"invalid palette size"},
    };
    for (const Case& c : cases) {
        const Outcome got = convert(c.bytes, ".bmp");
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.rows, c.rows) << c.name;
    }
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(PnmReader, TokensMaxvalsAndRefusalsAsPillowTakesThem) {
    const Case cases[] = {
        {"P1 with a comment", text("P1\n4 1\n0#c\n101"), {".#.#"}, L""},
        // 49 of 100 is 125 of 255 (black), 50 is 128 (white).
        {"P5 maxval 100", text("P5\n2 1\n100\n\x31\x32"), {"#."}, L""},
        {"P2 16-bit", text("P2 2 1 1000 499 500"), {"#."}, L""},
        {"P4", text("P4\n3 1\n\xA0"), {"#.#"}, L""},
        {"P6 cut",
         text("P6\n2 1\n255\n\xFF\xFF\xFF\x01"),
         {},
         L"image file is truncated (4 bytes not processed)"},
        {"P5 cut (mapped)", text("P5\n2 1\n255\n\xFF"), {}, L"buffer is not large enough"},
        {"P2 value too large",
         text("P2 2 1 100 5 101"),
         {},
         L"Channel value too large for this mode: 101"},
        {"P2 no number",
         text("P2 2 1 100 5 x"),
         {},
         L"invalid literal for int() with base 10: b'x'"},
        {"P1 bad token", text("P1 2 1 02"), {}, L"b'Invalid token for this mode: 2'"},
        {"maxval 0",
         text("P5 1 1 0 \x00"),
         {},
         L"maxval must be greater than 0 and less than 65536"},
    };
    for (const Case& c : cases) {
        const Outcome got = convert(c.bytes, ".pgm");
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.rows, c.rows) << c.name;
    }
}

// An icon of one entry: the directory (reserved, type 1, count 1; width, height, colours,
// reserved, planes, bits, size, offset 22), then its DIB of twice the height.
Bytes icon(std::uint8_t width, std::uint8_t height, std::uint16_t bits, const Bytes& dib) {
    Bytes out;
    put16(out, 0);
    put16(out, 1);
    put16(out, 1);
    out.push_back(width);
    out.push_back(height);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, bits);
    put32(out, static_cast<std::uint32_t>(dib.size()));
    put32(out, 22);
    append(out, dib);
    return out;
}

Bytes dibOf(std::int32_t width, std::int32_t height, std::uint16_t bits, const Bytes& palette,
            const Bytes& rows) {
    Bytes bmp = bmpBytes({40,
                          width,
                          2 * height,
                          bits,
                          0,
                          static_cast<std::uint32_t>(palette.size() / 4),
                          {},
                          palette,
                          rows});
    return Bytes(bmp.begin() + 14, bmp.end());
}

TEST(IcoReader, TheMaskOrTheFourthBytesAreTheAlpha) {
    const Case cases[] = {
        // 8-bit, indices 0 (near black) 0 1 (white) 0; the AND mask's first two bits set: those
        // pixels transparent, white.
        {"8-bit with its mask",
         icon(4, 1, 8, dibOf(4, 1, 8, entries({1, 0xFFFFFF}), {0, 0, 1, 0, 0xC0, 0, 0, 0})),
         {"...#"},
         L""},
        // 32 bits: the fourth byte of each pixel is its alpha (0 transparent).
        {"32-bit alpha",
         icon(2, 1, 32, dibOf(2, 1, 32, {}, {0, 0, 0, 0, 0, 0, 0, 255})),
         {".#"},
         L""},
        {"mask past the file",
         [] {
             Bytes b = icon(4, 1, 8, dibOf(4, 1, 8, entries({0, 0xFFFFFF}), {0, 0, 1, 0}));
             b[14] = 200; // the entry's size: its mask would end past the file
             return b;
         }(),
         {},
         L"not enough image data"},
    };
    for (const Case& c : cases) {
        const Outcome got = convert(c.bytes, ".ico");
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.rows, c.rows) << c.name;
    }
}

} // namespace
