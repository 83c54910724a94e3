// The report of a counted image: an empty line, the name as typed, the summary line.
#include "bitmap.h"
#include "text.h"

#include <algorithm>
#include <cstdio>

namespace bitmap {

ReportText formatReport(std::string_view rawName, const BitmapHeader& header,
                        const BitmapLayout& layout, const PixelTally& tally) {
    // The width prints as the unsigned 32-bit value stored; the products and sums are
    // exact, since a large 1-bit file holds more than 2^32 pixels.
    const auto width = static_cast<std::uint32_t>(header.biWidth);
    ReportText text{};
    appendText(text, "\n");
    // Cut by hand: substr's out-of-range check would bring the C++ runtime's throwing code
    // into a program that never throws.
    appendText(text,
               std::string_view(rawName.data(), std::min(rawName.size(), kLongestReportName)));
    appendText(text, "\nImage ");
    appendDecimal(text, width);
    appendText(text, "x");
    appendDecimal(text, layout.rows);
    appendText(text, ", soit ");
    appendDecimal(text, std::uint64_t{width} * layout.rows);
    appendText(text, " pixels, ");
    appendDecimal(text, tally.black);
    appendText(text, " noir, ");
    appendDecimal(text, tally.white);
    appendText(text, " blanc, total ");
    appendDecimal(text, tally.black + tally.white);
    appendText(text, "\n");
    return text;
}

void printReport(std::string_view rawName, const BitmapHeader& header, const BitmapLayout& layout,
                 const PixelTally& tally) {
    const ReportText text = formatReport(rawName, header, layout, tally);
    std::fwrite(text.bytes, 1, text.length, stdout);
}

} // namespace bitmap
