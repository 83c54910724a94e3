// The PNG reader on pictures written here chunk by chunk: each case shows its header and
// its rows, and the page's bits or the refusal the Python converter gives it.
#include "picture.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, the byte order PNG uses: i = 0 shifts by 24 and stores the top byte first, i = 3
// shifts by 0. The caller must already have four bytes at `at`.
void setU32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
}

// Grows the vector first and takes the address afterwards, since resize may move the storage.
void putU32(Bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    setU32(out.data() + out.size() - 4, v);
}

// A chunk, sized once and filled in place (GCC 12 sees bogus overflows in growing inserts).
Bytes chunk(const char* type, const Bytes& body) {
    // 12 is the frame around the body: 4 bytes of length, 4 of type and 4 of CRC.
    Bytes out(12 + body.size());
    setU32(out.data(), static_cast<std::uint32_t>(body.size()));
    std::memcpy(out.data() + 4, type, 4);
    for (std::size_t i = 0; i < body.size(); ++i) {
        out[8 + i] = body[i];
    }
    // The CRC covers the type and the body but not the length, so it starts on the type's four
    // bytes and is carried on over the body.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, body.data(), static_cast<uInt>(body.size()));
    setU32(out.data() + 8 + body.size(), static_cast<std::uint32_t>(crc));
    return out;
}

// The body is 13 bytes: two 4-byte sizes, then five single bytes. Colour 0 is grey, 2 RGB and 3
// palette; the two fixed zeros are the compression and filter methods, and interlace 1 selects
// Adam7.
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
           std::uint8_t interlace = 0) {
    Bytes body;
    putU32(body, width);
    putU32(body, height);
    body.insert(body.end(), {depth, colour, 0, 0, interlace});
    return chunk("IHDR", body);
}

// compressBound gives the worst-case size to allocate; compress then overwrites `size` with the
// length it really wrote, and the resize drops the unused tail. The result is a zlib stream,
// checksum included.
Bytes deflated(const Bytes& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

// A PNG of these chunks between the signature and IEND.
Bytes pngOf(const std::vector<Bytes>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
    }
    const Bytes end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

struct Outcome {
    std::wstring reason; // empty when converted
    std::uint32_t pages = 0;
    std::vector<std::string> rows; // the last page's, '#' black and '.' white
};

// Takes the bytes through a real file, because the reader opens a path. A refusal at opening
// returns with 0 pages and no rows; one while decoding keeps the page count.
Outcome convert(const Bytes& file) {
    // A name of the test's own: ctest runs the tests side by side, each in its process.
    const std::string path = ::testing::TempDir() + "png_test-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".png";
    // "wb" truncates, so the cases of one test can share the path, each overwriting the one
    // before.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    Outcome outcome;
    picture::Picture picture;
    picture.path = path;
    picture.kind = facts::Kind::Png;
    if (!picture::openPng(picture, outcome.reason)) {
        return outcome;
    }
    outcome.pages = picture.pages;
    // A refused page ends the loop, so its reason isn't overwritten by a later page.
    for (std::uint32_t i = 0; i < picture.pages && outcome.reason.empty(); ++i) {
        picture::Page page;
        // The callback is how a decoder asks whether to stop; here it always answers no.
        if (picture.reader->decodePage(picture, i, page, outcome.reason, [] { return false; })) {
            outcome.rows.clear();
            for (std::uint32_t y = 0; y < page.bits.height; ++y) {
                std::string row;
                for (std::uint32_t x = 0; x < page.bits.width; ++x) {
                    // Pixels are packed with the leftmost in the highest bit, and a set bit is
                    // white. For x = 10 this reads byte 1 of the row and shifts it by 5.
                    const bool white =
                        page.bits.bits[y * page.bits.stride + x / 8] >> (7 - x % 8) & 1;
                    row += white ? '.' : '#';
                }
                outcome.rows.push_back(row);
            }
        }
        picture::freePage(page);
    }
    // Closed before the file is removed, as some platforms won't delete a file that is still open.
    picture.reader->close(picture);
    std::remove(path.c_str());
    return outcome;
}

// Filter 1 adds the pixel to the left, modulo 256: 255, then 255 + 127 = 126, then 126 + 128 =
// 254. Against a threshold of one half that is white, black, white, hence ".#.".
const Bytes kGreyRows = {0, 0, 255, 0, 1, 255, 127, 128}; // 3 x 2 grey, filters 0 and 1

struct Case {
    const char* name;
    Bytes file;
    std::wstring reason;
    std::vector<std::string> rows;
};

std::vector<Case> cases() {
    const Bytes grey = deflated(kGreyRows);
    Bytes cutStream(grey.begin(), grey.begin() + grey.size() / 2);
    // A zlib stream ends in a 4-byte Adler-32, so this drops the checksum and leaves the
    // compressed data whole.
    Bytes noChecksum(grey.begin(), grey.end() - 4);
    Bytes badFilter = kGreyRows;
    // Index 4 is the second row's filter byte, after the first row's 1 + 3 bytes. PNG defines
    // filters 0 to 4.
    badFilter[4] = 9;
    // 16-bit grey, tRNS 0x1234: that value is white, 0x7FFF (just under one half) black.
    const Bytes grey16 = deflated({0, 0x12, 0x34, 0x7F, 0xFF, 0x80, 0x00});
    const Bytes transparent16 = chunk("tRNS", {0x12, 0x34});
    // A palette of 2 entries (black, white) and a pixel of index 5.
    const Bytes palette = chunk("PLTE", {0, 0, 0, 255, 255, 255});
    // 3 x 3 RGB, interlaced: passes 1 (x 0, y 0), 4 (x 2, y 0), 5 (x 0 and 2, y 2),
    // 6 (x 1, y 0 and 2), 7 (x 0 to 2, y 1); a white pixel at (1, 1) alone.
    const Bytes black = {0, 0, 0}, white = {255, 255, 255};
    Bytes adam7;
    // Appends one row of a pass, led by its own filter byte (0, none). Passes 2 and 3 have no
    // pixels in a 3 x 3 picture and so add nothing, not even a filter byte. The calls below must
    // keep pass order, as that is the order of the stream.
    auto row = [&adam7](std::vector<Bytes> pixels) {
        adam7.push_back(0);
        for (const Bytes& p : pixels) {
            adam7.insert(adam7.end(), p.begin(), p.end());
        }
    };
    row({black});               // pass 1
    row({black});               // pass 4
    row({black, black});        // pass 5
    row({black});               // pass 6, y 0
    row({black});               // pass 6, y 2
    row({black, white, black}); // pass 7, y 1
    // Some expected values worked out: 3 x 2 grey needs 2 * (1 + 3) = 8 bytes, so a stream of 4 is
    // refused "at 4 of 8". The late tRNS names grey 0, which turns the first row's two black
    // pixels white, while 126 in the second row doesn't match and stays black.
    return {
        {"grey 8, every filter's row",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", grey)}),
         L"",
         {"#.#", ".#."}},
        {"a chunk no reader knows, critical",
         pngOf({ihdr(3, 2, 8, 0), chunk("ABCD", {1}), chunk("IDAT", grey)}),
         L"",
         {"#.#", ".#."}},
        {"rows split over two IDAT chunks",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", Bytes(grey.begin(), grey.begin() + 5)),
                chunk("IDAT", Bytes(grey.begin() + 5, grey.end()))}),
         L"",
         {"#.#", ".#."}},
        {"a stream without its checksum: Pillow takes its rows",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", noChecksum)}),
         L"",
         {"#.#", ".#."}},
        {"a stream cut short",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", cutStream)}),
         L"image file is truncated (0 bytes not processed)",
         {}},
        {"a stream that ends before its rows",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", deflated({0, 0, 255, 0}))}),
         L"the PNG's pixel data ends early, at 4 of 8 bytes (a truncated file?)",
         {}},
        {"a filter none of PNG's",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", deflated(badFilter))}),
         L"unrecognized data stream contents when reading image file",
         {}},
        {"a wrong CRC before IDAT",
         [&] {
             Bytes file = pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", grey)});
             // 8 bytes of signature, 4 of length, 4 of type and 13 of body put the CRC's first
             // byte at 29. Flipping one bit is enough to make it differ.
             file[29] ^= 1; // IHDR's CRC
             return file;
         }(),
         L"its chunk IHDR has a wrong CRC (a damaged PNG)",
         {}},
        {"grey 16 with a transparent grey",
         pngOf({ihdr(3, 1, 16, 0), transparent16, chunk("IDAT", grey16)}),
         L"",
         {".#."}},
        {"a palette index past its entries",
         pngOf({ihdr(2, 1, 8, 3), palette, chunk("IDAT", deflated({0, 1, 5}))}),
         L"its pixels use palette index 5, past the 2 entries of its palette (a damaged PNG)",
         {}},
        {"RGB interlaced",
         pngOf({ihdr(3, 3, 8, 2, 1), chunk("IDAT", deflated(adam7))}),
         L"",
         {"###", "#.#", "###"}},
        {"a tRNS after the rows: Pillow's transparency, read as it ends",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", grey), chunk("tRNS", {0, 0})}),
         L"",
         {"...", ".#."}},
        {"an sRGB of no byte after the rows",
         pngOf({ihdr(3, 2, 8, 0), chunk("IDAT", grey), chunk("sRGB", {})}),
         L"Truncated sRGB chunk",
         {}},
        {"a depth Pillow has no mode for",
         pngOf({ihdr(3, 2, 3, 0), chunk("IDAT", grey)}),
         L"not a picture that Pillow can read",
         {}},
    };
}

TEST(PngReader, EachCaseAsThePythonConverterHasIt) {
    for (const Case& c : cases()) {
        const Outcome got = convert(c.file);
        // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the name
        // tells which one failed.
        EXPECT_EQ(got.reason, c.reason) << c.name;
        EXPECT_EQ(got.rows, c.rows) << c.name;
    }
}

// Two frames: the default image (all black), then a white 1 x 1 frame drawn over at (1, 0).
TEST(PngReader, AnAnimationsPagesAreItsFramesComposited) {
    Bytes actl, first, second;
    // Two frames, then a play count of 0, which means loop without end.
    putU32(actl, 2);
    putU32(actl, 0);
    // Sequence number 0, width 2, height 1, then the x and y offsets.
    for (std::uint32_t v : {0u, 2u, 1u, 0u, 0u}) {
        putU32(first, v);
    }
    // A delay of 1/10 second as two 16-bit numbers, then the dispose and blend operations, both 0.
    // The second frame differs in its last byte: blend 1 draws over what is there.
    first.insert(first.end(), {0, 1, 0, 10, 0, 0});
    for (std::uint32_t v : {1u, 1u, 1u, 1u, 0u}) {
        putU32(second, v);
    }
    second.insert(second.end(), {0, 1, 0, 10, 0, 1});
    Bytes fdat;
    // fdAT starts with a sequence number, continuing the count that the two fcTL chunks began with
    // 0 and 1; its own zlib stream follows.
    putU32(fdat, 2);
    const Bytes rows = deflated({0, 255});
    fdat.insert(fdat.end(), rows.begin(), rows.end());
    // The first fcTL stands before IDAT, which makes the default image frame one of the animation.
    const Outcome got = convert(
        pngOf({ihdr(2, 1, 8, 0), chunk("acTL", actl), chunk("fcTL", first),
               chunk("IDAT", deflated({0, 0, 0})), chunk("fcTL", second), chunk("fdAT", fdat)}));
    EXPECT_EQ(got.reason, L"");
    EXPECT_EQ(got.pages, 2u);
    // The black pixel at x = 0 comes from the first frame; the second frame alone would be a
    // single white pixel.
    EXPECT_EQ(got.rows, std::vector<std::string>({"#."}));
}

} // namespace
