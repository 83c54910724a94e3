// The report of a counted image: an empty line, the name as typed, the summary line.
#include "bitmap.h"
#include "decimal.h"

#include <cstdio>

namespace bitmap {

std::string formatReport(const char* rawName, const BitmapHeader& header,
                         const BitmapLayout& layout, const PixelTally& tally) {
    // The width prints as the unsigned 32-bit value stored; the products and sums are
    // exact, since a large 1-bit file holds more than 2^32 pixels.
    const auto width = static_cast<std::uint32_t>(header.biWidth);
    std::string text = "\n";
    text += rawName;
    text += "\nImage ";
    text += decimalText(width);
    text += 'x';
    text += decimalText(layout.rows);
    text += ", soit ";
    text += decimalText(std::uint64_t{width} * layout.rows);
    text += " pixels, ";
    text += decimalText(tally.black);
    text += " noir, ";
    text += decimalText(tally.white);
    text += " blanc, total ";
    text += decimalText(tally.black + tally.white);
    text += '\n';
    return text;
}

void printReport(const char* rawName, const BitmapHeader& header, const BitmapLayout& layout,
                 const PixelTally& tally) {
    const std::string text = formatReport(rawName, header, layout, tally);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace bitmap
