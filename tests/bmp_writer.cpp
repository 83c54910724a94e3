/*
 * Turns a set of header fields and raw pixel bytes into a BMP image in memory, then onto disk. The
 * fields are written as given, with no check that they agree, so a test can describe a malformed
 * file as easily as a valid one. Pixel bytes go in untouched: rows that need alignment must be
 * padded before the file is assembled.
 */
#include "bmp_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testbmp {
namespace {

// Low byte first, as BMP stores numbers. The vector must already reach past the last byte written,
// since indexing doesn't grow it.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace

BmpFields monochrome(std::int32_t width, std::int32_t height) {
    BmpFields fields;
    fields.biWidth = width;
    fields.biHeight = height;
    return fields;
}

std::vector<std::uint8_t> headerBytes(const BmpFields& f) {
    std::vector<std::uint8_t> out(54, 0);
    out[0] = f.bfType[0];
    out[1] = f.bfType[1];
    put32(out, 2, f.bfSize);
    put32(out, 6, f.bfReserved);
    put32(out, 10, f.bfOffBits);
    put32(out, 14, f.biSize);
    // The cast keeps the two's complement bits of a negative size: -2 is stored as FE FF FF FF.
    put32(out, 18, static_cast<std::uint32_t>(f.biWidth));
    put32(out, 22, static_cast<std::uint32_t>(f.biHeight));
    put16(out, 26, f.biPlanes);
    put16(out, 28, f.biBitCount);
    put32(out, 30, f.biCompression);
    put32(out, 34, f.biSizeImage);
    put32(out, 38, static_cast<std::uint32_t>(f.biXPelsPerMeter));
    put32(out, 42, static_cast<std::uint32_t>(f.biYPelsPerMeter));
    put32(out, 46, f.biClrUsed);
    put32(out, 50, f.biClrImportant);
    return out;
}

std::vector<std::uint8_t> bmpFile(const BmpFields& fields,
                                  const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out = headerBytes(fields);
    // An offset far past any real palette (a test of the file-length check) is left
    // unpadded: the file would otherwise grow to gigabytes.
    constexpr std::uint32_t kLargestPadding = 1u << 20;
    if (fields.bfOffBits > out.size() && fields.bfOffBits <= kLargestPadding) {
        out.resize(fields.bfOffBits, 0);
        // Second palette entry white; the first stays black (all zero).
        for (std::size_t i = 58; i < std::min<std::size_t>(61, out.size()); ++i) {
            // The bound matters when the offset cuts the palette short: with bfOffBits 60, only
            // bytes 58 and 59 exist to be set.
            out[i] = 0xFF;
        }
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

std::vector<std::uint8_t> paddedRows(const std::vector<std::vector<std::uint8_t>>& rows,
                                     std::uint8_t padding) {
    std::vector<std::uint8_t> out;
    for (const auto& row : rows) {
        out.insert(out.end(), row.begin(), row.end());
        // Testing the total size works because each earlier row ended on a multiple of 4. A 2-byte
        // row gains two padding bytes, an empty one none.
        while (out.size() % 4 != 0) {
            out.push_back(padding);
        }
    }
    return out;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both opening
    // and writing.
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace testbmp
