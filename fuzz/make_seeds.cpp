// make_seeds DIR: writes the fuzzer's seed corpus, valid images and one image at each
// validation check's boundary, each a file of its own.
#include "../tests/bmp_writer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using testbmp::BmpFields;
using testbmp::monochrome;
using testbmp::with;

// One corpus entry. The name becomes the output file's base name, so it has to be unique within
// the table.
struct Seed {
    const char* name;
    BmpFields fields;
    // Set by hand rather than derived from the fields, so an entry can disagree with its own
    // header: short-one-byte declares 8 rows of 4 bytes, 32 in all, but carries 31.
    std::size_t pixelBytes;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    // Valid entries carry exactly rows times padded stride: 33 pixels take 5 bytes, padded to 8,
    // and two rows make 16.
    const std::vector<Seed> seeds = {
        {"valid-8x1", monochrome(8, 1), 4},
        {"valid-10x3", monochrome(10, 3), 12},
        {"valid-33x2-topfirst", monochrome(33, -2), 16},
        {"valid-zero-height", monochrome(16, 0), 0},
        {"valid-no-bm", with(monochrome(8, 2), [](BmpFields& f) { f.bfType[0] = 0; }), 8},
        {"header-size-39", with(monochrome(8, 1), [](BmpFields& f) { f.biSize = 39; }), 4},
        {"header-size-124", with(monochrome(8, 1), [](BmpFields& f) { f.biSize = 124; }), 4},
        {"row-size-width-0", monochrome(0, 1), 4},
        {"row-size-width-minus-8", monochrome(-8, 0), 0},
        {"row-size-no-palette",
         with(monochrome(8, 1),
              [](BmpFields& f) {
                  // No declared entries and no gap before the pixels (54 - 40 - 14 = 0) leave
                  // deriveLayout without a palette, and a 1-bit depth then yields stride 0.
                  f.biClrUsed = 0;
                  f.bfOffBits = 54;
              }),
         4},
        {"palette-depth-24",
         with(monochrome(1, 1),
              [](BmpFields& f) {
                  // With a nonzero palette, deriveRowByteCount takes one byte per pixel even at 24
                  // bits, so this row is 1 byte, padded to 4.
                  f.biBitCount = 24;
                  f.biClrUsed = 5;
              }),
         4},
        {"palette-gap-7", with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 61; }), 4},
        {"palette-offset-0", with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 0; }), 4},
        {"short-one-byte", monochrome(8, 8), 31},
        {"short-offset-near-top",
         with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 0xFFFFFFFCu; }), 4},
        {"short-height-min", monochrome(8, INT32_MIN), 4},
        {"compression-rle4",
         with(monochrome(8, 1),
              [](BmpFields& f) {
                  f.biBitCount = 4;
                  f.biCompression = 2;
              }),
         4},
        {"compression-rle8",
         with(monochrome(8, 1),
              [](BmpFields& f) {
                  // BitmapLayout::rle8 needs both this depth and compression 1.
                  f.biBitCount = 8;
                  f.biCompression = 1;
              }),
         0},
        {"planes-0", with(monochrome(8, 1), [](BmpFields& f) { f.biPlanes = 0; }), 4},
        {"palette-3-entries",
         with(monochrome(8, 1),
              [](BmpFields& f) {
                  // Three 4-byte entries after the 54 header bytes end at 66, so the offset moves
                  // with the count.
                  f.biClrUsed = 3;
                  f.bfOffBits = 66;
              }),
         4},
        {"depth-4", with(monochrome(8, 1), [](BmpFields& f) { f.biBitCount = 4; }), 4},
    };
    for (const Seed& seed : seeds) {
        std::vector<std::uint8_t> pixels(seed.pixelBytes);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // Depends on the index alone, so every run writes identical pixels: 0x5A, then 0x5A ^
            // 0x25 = 0x7F.
            pixels[i] = static_cast<std::uint8_t>(0x5A ^ (i * 37));
        }
        testbmp::writeFile(dir + "/" + seed.name + ".bmp", testbmp::bmpFile(seed.fields, pixels));
    }
    return 0;
}
