// The page turned and written as a BMP; the per-pixel rule is inline in rule.h.
#include "rule.h"

#include "bitmap/bitmap.h"

#include <cstring>

namespace rule {
namespace {

// Produces the output file's bytes piece by piece: the 62-byte prefix from bmpPrefix, then one
// shown row per call of shownRow. A row is built by pulling: for each shown pixel, storedAt finds
// the stored pixel it comes from and whiteAt reads that bit. Nothing is kept between calls, so
// rows can be asked for in any order; since biHeight is positive, the file needs them from the
// last y down to 0.
bool whiteAt(const BitPage& page, std::uint32_t x, std::uint32_t y) {
    return (page.bits[y * page.stride + x / 8] >> (7 - x % 8)) & 1;
}

// The stored pixel shown at (x, y): orientation 2 mirrors, 3 turns half round, 4 flips,
// 5 transposes, 6 turns a quarter clockwise, 7 transverses, 8 turns a quarter anticlockwise.
void storedAt(std::uint32_t orientation, std::uint32_t w, std::uint32_t h, std::uint32_t x,
              std::uint32_t y, std::uint32_t& sx, std::uint32_t& sy) {
    switch (orientation) {
    case 2:
        sx = w - 1 - x;
        sy = y;
        break;
    case 3:
        sx = w - 1 - x;
        sy = h - 1 - y;
        break;
    case 4:
        sx = x;
        sy = h - 1 - y;
        break;
    case 5:
        sx = y;
        sy = x;
        break;
    // On a stored page 3 wide and 2 high, shown (0, 0) reads stored (0, 1), the bottom left
    // corner. Here x runs below h and y below w, so neither subtraction wraps.
    case 6:
        sx = y;
        sy = h - 1 - x;
        break;
    case 7:
        sx = w - 1 - y;
        sy = h - 1 - x;
        break;
    case 8:
        sx = w - 1 - y;
        sy = x;
        break;
    default:
        sx = x;
        sy = y;
        break;
    }
}

} // namespace

void shownSize(std::uint32_t orientation, std::uint32_t width, std::uint32_t height,
               std::uint32_t& shownWidth, std::uint32_t& shownHeight) {
    const bool swapped = orientation >= 5 && orientation <= 8;
    shownWidth = swapped ? height : width;
    shownHeight = swapped ? width : height;
}

void shownRow(const BitPage& page, std::uint32_t orientation, std::uint32_t y, std::uint8_t* out,
              std::size_t stride) {
    // The turned path only ORs white bits in, so black pixels and the padding both rely on this
    // clearing.
    std::memset(out, 0, stride);
    if (orientation == 1 || orientation < 1 || orientation > 8) {
        // As stored: the row's bytes as they are, its last byte's spare bits cleared.
        std::memcpy(out, page.bits + y * page.stride, page.stride);
        // At width 10 the mask is 0xFF00 >> 2, low byte 0xC0, which keeps the last two pixels.
        if (page.width % 8 != 0) {
            out[page.stride - 1] &= static_cast<std::uint8_t>(0xFF00u >> (page.width % 8));
        }
        return;
    }
    std::uint32_t shownWidth = 0, shownHeight = 0;
    shownSize(orientation, page.width, page.height, shownWidth, shownHeight);
    for (std::uint32_t x = 0; x < shownWidth; ++x) {
        std::uint32_t sx = 0, sy = 0;
        storedAt(orientation, page.width, page.height, x, y, sx, sy);
        if (whiteAt(page, sx, sy)) {
            out[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
    }
}

std::uint64_t bmpRowStride(std::uint32_t width) {
    // Widened before the addition, so a width near 2^32 cannot wrap. Width 33 gives 64 / 32 * 4 =
    // 8 bytes.
    return (std::uint64_t{width} + 31) / 32 * 4;
}

std::uint64_t bmpFileSize(std::uint32_t width, std::uint32_t height) {
    return kBmpPrefixSize + bmpRowStride(width) * height;
}

void bmpPrefix(std::uint32_t width, std::uint32_t height, std::int32_t xPerMetre,
               std::int32_t yPerMetre, std::uint8_t* out) {
    bitmap::BitmapHeader header{};
    header.bfType[0] = 'B';
    header.bfType[1] = 'M';
    // The narrowing loses nothing only while the caller keeps the page under kBmpSizeLimit.
    header.bfSize = static_cast<std::uint32_t>(bmpFileSize(width, height));
    header.bfOffBits = kBmpPrefixSize;
    header.biSize = 40;
    header.biWidth = static_cast<std::int32_t>(width);
    header.biHeight = static_cast<std::int32_t>(height);
    header.biPlanes = 1;
    header.biBitCount = 1;
    header.biCompression = 0;
    header.biSizeImage = static_cast<std::uint32_t>(bmpRowStride(width) * height);
    header.biXPelsPerMeter = xPerMetre;
    header.biYPelsPerMeter = yPerMetre;
    header.biClrUsed = 2;
    header.biClrImportant = 2;
    bitmap::encodeHeader(header, out);
    static const std::uint8_t kPalette[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(out + bitmap::kHeadersSize, kPalette, sizeof kPalette);
}

} // namespace rule
