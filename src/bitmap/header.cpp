// Decoding of the BMP file and info headers, and the row layout derived from them.
#include "bitmap.h"

namespace bitmap {
namespace {

std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Two's-complement reinterpretation, well defined since C++20.
std::int32_t readI32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(readU32(p));
}

// A BMP palette never has more than 256 entries (8 bits per index at most).
constexpr std::uint32_t kMaxPaletteEntries = 256;

std::uint32_t derivePaletteEntries(const BitmapHeader& header, std::uint32_t paletteGap) {
    const std::uint32_t entries = header.biClrUsed != 0 ? header.biClrUsed : paletteGap >> 2;
    return entries > kMaxPaletteEntries ? kMaxPaletteEntries : entries;
}

// Bytes that one row's pixels occupy before padding, in wrapping 32-bit arithmetic;
// 0 when it can't be derived.
std::uint32_t deriveRowByteCount(const BitmapHeader& header, std::uint32_t paletteEntries) {
    // A row of negative width has no size at all; taken as unsigned it would claim
    // billions of pixels per row.
    if (header.biWidth < 0) {
        return 0;
    }
    const auto width = static_cast<std::uint32_t>(header.biWidth);
    const std::uint16_t bits = header.biBitCount;
    if (paletteEntries != 0) {
        if (bits == 1) {
            return (width + 7) >> 3;
        }
        if (bits == 4) {
            return (width + 1) >> 1;
        }
        return width;
    }
    if (bits != 0 && bits <= 32 && bits % 8 == 0) {
        return static_cast<std::uint32_t>(bits / 8) * width;
    }
    return 0;
}

// Rounds up to the 4-byte row alignment; wraps to 0 for counts of 2^32 - 3 and above.
std::uint32_t roundUpToRowAlignment(std::uint32_t byteCount) {
    return (byteCount + 3) & ~std::uint32_t{3};
}

void writeU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

void writeU32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

void encodeHeader(const BitmapHeader& h, std::uint8_t* bytes) {
    bytes[0] = h.bfType[0];
    bytes[1] = h.bfType[1];
    writeU32(bytes + 2, h.bfSize);
    writeU32(bytes + 6, h.bfReserved);
    writeU32(bytes + 10, h.bfOffBits);
    writeU32(bytes + 14, h.biSize);
    writeU32(bytes + 18, static_cast<std::uint32_t>(h.biWidth));
    writeU32(bytes + 22, static_cast<std::uint32_t>(h.biHeight));
    writeU16(bytes + 26, h.biPlanes);
    writeU16(bytes + 28, h.biBitCount);
    writeU32(bytes + 30, h.biCompression);
    writeU32(bytes + 34, h.biSizeImage);
    writeU32(bytes + 38, static_cast<std::uint32_t>(h.biXPelsPerMeter));
    writeU32(bytes + 42, static_cast<std::uint32_t>(h.biYPelsPerMeter));
    writeU32(bytes + 46, h.biClrUsed);
    writeU32(bytes + 50, h.biClrImportant);
}

BitmapHeader decodeHeader(const std::uint8_t* bytes) {
    BitmapHeader h{};
    h.bfType[0] = bytes[0];
    h.bfType[1] = bytes[1];
    h.bfSize = readU32(bytes + 2);
    h.bfReserved = readU32(bytes + 6);
    h.bfOffBits = readU32(bytes + 10);
    h.biSize = readU32(bytes + 14);
    h.biWidth = readI32(bytes + 18);
    h.biHeight = readI32(bytes + 22);
    h.biPlanes = readU16(bytes + 26);
    h.biBitCount = readU16(bytes + 28);
    h.biCompression = readU32(bytes + 30);
    h.biSizeImage = readU32(bytes + 34);
    h.biXPelsPerMeter = readI32(bytes + 38);
    h.biYPelsPerMeter = readI32(bytes + 42);
    h.biClrUsed = readU32(bytes + 46);
    h.biClrImportant = readU32(bytes + 50);
    return h;
}

BitmapLayout deriveLayout(const BitmapHeader& header) {
    BitmapLayout layout{};
    const auto height = static_cast<std::uint32_t>(header.biHeight);
    layout.rows = header.biHeight < 0 ? 0u - height : height;
    layout.paletteGap = header.bfOffBits - header.biSize - 14u;
    layout.paletteEntries = derivePaletteEntries(header, layout.paletteGap);
    layout.rowStride = roundUpToRowAlignment(deriveRowByteCount(header, layout.paletteEntries));
    layout.pixelAreaSize = std::uint64_t{layout.rows} * layout.rowStride;
    layout.indexedDepth =
        header.biBitCount == 1 || header.biBitCount == 4 || header.biBitCount == 8;
    layout.rle8 = header.biCompression == 1 && header.biBitCount == 8;
    return layout;
}

} // namespace bitmap
