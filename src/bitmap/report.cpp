// The report of a counted image: an empty line, the name as typed, the summary line.
#include "bitmap.h"

#include <charconv>
#include <cstdio>

namespace bitmap {
namespace {

void appendDecimal(std::string& text, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

} // namespace

std::string formatReport(const char* rawName, const BitmapHeader& header,
                         const BitmapLayout& layout, const PixelTally& tally) {
    // The width prints as the unsigned 32-bit value stored; the products and sums are
    // exact, since a large 1-bit file holds more than 2^32 pixels.
    const auto width = static_cast<std::uint32_t>(header.biWidth);
    std::string text = "\n";
    text += rawName;
    text += "\nImage ";
    appendDecimal(text, width);
    text += 'x';
    appendDecimal(text, layout.rows);
    text += ", soit ";
    appendDecimal(text, std::uint64_t{width} * layout.rows);
    text += " pixels, ";
    appendDecimal(text, tally.black);
    text += " noir, ";
    appendDecimal(text, tally.white);
    text += " blanc, total ";
    appendDecimal(text, tally.black + tally.white);
    text += '\n';
    return text;
}

void printReport(const char* rawName, const BitmapHeader& header, const BitmapLayout& layout,
                 const PixelTally& tally) {
    const std::string text = formatReport(rawName, header, layout, tally);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace bitmap
