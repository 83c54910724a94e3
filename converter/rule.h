// rule.h - the rule that makes each pixel black or white, the page of bits it fills, the
// page turned as its EXIF orientation says, and the 1-bit BMP it becomes.
//
// With L = 299 R + 587 G + 114 B (a grey pixel g: L = 1000 g) and F the full value of a
// sample (255 or 65535), an opaque pixel is black when 2 L < 1000 F, and a pixel of alpha a
// (0 to F) when 2 (L a + 1000 F (F - a)) < 1000 F F: the pixel over a white page, with no
// rounding between the steps. All in 64-bit integers: at F = 65535 the largest sum,
// 2 (L a + 1000 F (F - a)), stays under 2^43. Float samples (0 to 1): black below one half,
// NaN white. CMYK without a profile: R = (255 - C)(255 - K) / 255 rounded, and so on.
//
// The BMP written (the headers through bitmap::encodeHeader, the format's one definition):
//   bfType "BM"; bfSize the file's size; bfOffBits 62; biSize 40; biWidth, biHeight the
//   page as shown (biHeight positive: the bottom row first); biPlanes 1; biBitCount 1;
//   biCompression 0; biSizeImage the rows' bytes; biX/YPelsPerMeter the resolution as
//   shown, or 0; biClrUsed and biClrImportant 2; then the palette 00 00 00 00 (index 0,
//   black), FF FF FF 00 (index 1, white); then the rows, a bit a pixel, most significant
//   first, 1 white, each padded to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rule {

inline bool blackGrey8(std::uint32_t g) {
    return 2 * g < 255;
}
inline bool blackGrey16(std::uint32_t g) {
    return 2 * g < 65535;
}
inline bool blackFloat(float v) {
    return v < 0.5f; // one half is exact in single precision; NaN is not below it
}

// A pixel of full value `full` (255 or 65535) and alpha `alpha` (full when opaque).
inline bool blackRgba(std::uint64_t r, std::uint64_t g, std::uint64_t b, std::uint64_t alpha,
                      std::uint64_t full) {
    const std::uint64_t luma = 299 * r + 587 * g + 114 * b;
    return 2 * (luma * alpha + 1000 * full * (full - alpha)) < 1000 * full * full;
}

// One CMYK ink as its RGB value: (255 - ink)(255 - K) / 255, rounded (exact for all inputs).
inline std::uint32_t inkToRgb(std::uint32_t ink, std::uint32_t key) {
    const std::uint32_t t = (255 - ink) * (255 - key) + 128;
    return ((t >> 8) + t) >> 8;
}

// A page's pixels as bits, stored rows top first, 1 white; `stride` bytes a row.
struct BitPage {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t stride; // (width + 7) / 8
    std::uint8_t* bits; // height * stride bytes, owned by the caller
};

// Sample `x` of a row packed most significant bits first, `bits` (1, 2, 4 or 8) each.
inline std::uint32_t packedSample(const std::uint8_t* row, std::uint32_t bits, std::uint32_t x) {
    const std::uint64_t at = std::uint64_t{x} * bits;
    return (row[at / 8] >> (8 - bits - at % 8)) & ((1u << bits) - 1);
}

inline void setWhite(BitPage& page, std::uint32_t x, std::uint32_t y) {
    page.bits[y * page.stride + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
}

// The page's size as shown under EXIF orientation 1 to 8 (5 to 8 swap the axes).
void shownSize(std::uint32_t orientation, std::uint32_t width, std::uint32_t height,
               std::uint32_t& shownWidth, std::uint32_t& shownHeight);

// Row `y` (top first) of the page as shown, as `stride` BMP bytes (the padding zero).
void shownRow(const BitPage& page, std::uint32_t orientation, std::uint32_t y, std::uint8_t* out,
              std::size_t stride);

// BMP sizes, exact: a row's bytes, and the file's.
std::uint64_t bmpRowStride(std::uint32_t width);
std::uint64_t bmpFileSize(std::uint32_t width, std::uint32_t height);

// bwtally loads a file whole and refuses one of 2 GiB or more: no output may reach it.
inline constexpr std::uint64_t kBmpSizeLimit = std::uint64_t{1} << 31;
inline constexpr std::size_t kBmpPrefixSize = 62; // the two headers and the palette

// The headers and the palette of the BMP of a page `width` x `height` (which must fit
// under kBmpSizeLimit), resolution in pixels per metre.
void bmpPrefix(std::uint32_t width, std::uint32_t height, std::int32_t xPerMetre,
               std::int32_t yPerMetre, std::uint8_t* out);

} // namespace rule
