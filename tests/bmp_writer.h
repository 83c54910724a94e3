// Builds BMP files byte by byte, so each test shows the header it feeds the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testbmp {

// The header fields a test sets; the defaults describe a valid 8x1 one-bit image with a
// black-and-white palette right after the info header.
struct BmpFields {
    std::uint8_t bfType[2] = {'B', 'M'};
    std::uint32_t bfSize = 0;
    std::uint32_t bfReserved = 0;
    std::uint32_t bfOffBits = 62;
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 8;
    std::int32_t biHeight = 1;
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 1;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 2835;
    std::int32_t biYPelsPerMeter = 2835;
    std::uint32_t biClrUsed = 2;
    std::uint32_t biClrImportant = 0;
};

// The default one-bit fields for a width x height image.
BmpFields monochrome(std::int32_t width, std::int32_t height);

// A copy of `fields` changed by `change`, so that a table row shows only what differs.
template <typename Change> BmpFields with(BmpFields fields, Change change) {
    change(fields);
    return fields;
}

// The 54 bytes of the file header and the info header.
std::vector<std::uint8_t> headerBytes(const BmpFields& fields);

// A whole file: the headers, a palette (black then white) filling the gap up to
// bfOffBits, then `pixels`. With bfOffBits inside the headers, or past 1 MiB, the pixels
// simply follow the headers.
std::vector<std::uint8_t> bmpFile(const BmpFields& fields, const std::vector<std::uint8_t>& pixels);

// Rows of pixel bytes, each padded with `padding` to the 4-byte row alignment.
std::vector<std::uint8_t> paddedRows(const std::vector<std::vector<std::uint8_t>>& rows,
                                     std::uint8_t padding = 0);

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

} // namespace testbmp
