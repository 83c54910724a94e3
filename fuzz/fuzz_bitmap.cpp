// libFuzzer target: any bytes as a whole file through decoding, layout and validation,
// and, for an accepted image, the tally with every kernel, which must equal the bit-by-bit
// count and account for every pixel. AddressSanitizer catches any read outside the input.
#include "bitmap/bitmap.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The driver never passes fewer bytes than the headers, nor 2 GiB or more.
    if (size < bitmap::kHeadersSize || size > INT32_MAX) {
        return 0;
    }
    const bitmap::BitmapHeader header = bitmap::decodeHeader(data);
    const bitmap::BitmapLayout layout = bitmap::deriveLayout(header);
    const bitmap::ValidationMessage reason =
        bitmap::validateBitmap(header, layout, static_cast<std::uint32_t>(size));
    if (!reason.empty()) {
        return 0;
    }
    const bitmap::PixelTally fast = bitmap::tallyPixels(data, header, layout);
    const bitmap::PixelTally model = bitmap::tallyPixelsBitByBit(data, header, layout);
    if (fast.black != model.black || fast.white != model.white) {
        std::abort();
    }
    for (const bitmap::TallyKernel kernel :
         {bitmap::TallyKernel::Portable, bitmap::TallyKernel::Popcnt}) {
        if (bitmap::tallyKernelIsSupported(kernel)) {
            const bitmap::PixelTally tally = bitmap::tallyPixelsWith(kernel, data, header, layout);
            if (tally.black != model.black || tally.white != model.white) {
                std::abort();
            }
        }
    }
    const std::uint64_t pixels =
        std::uint64_t{static_cast<std::uint32_t>(header.biWidth)} * layout.rows;
    if (header.biWidth <= 0 || fast.black + fast.white != pixels) {
        std::abort();
    }
    const bitmap::ReportText report = bitmap::formatReport("fuzz.bmp", header, layout, fast);
    if (report.empty()) {
        std::abort();
    }
    return 0;
}
