// The accepted subset: an uncompressed BITMAPINFOHEADER image of one plane, one bit per
// pixel and two palette entries, whose rows all lie inside the file. The checks run in a
// fixed order and the first that fails names the reason; the texts are ISO 8859-1.
#include "bitmap.h"
#include "text.h"

namespace bitmap {
namespace {

constexpr std::uint32_t kInfoHeaderSize = 40;  // BITMAPINFOHEADER, the only one read here
constexpr std::uint32_t kPaletteEntrySize = 4; // blue, green, red, reserved
constexpr std::uint32_t kCompressionNone = 0;  // BI_RGB

// The palette must end before the first pixel row. Measured exactly, so a bfOffBits that
// points inside the headers leaves no room at all instead of a wrapped, huge gap.
bool paletteOverlapsPixels(const BitmapHeader& header, const BitmapLayout& layout) {
    const std::int64_t room = std::int64_t{header.bfOffBits} - std::int64_t{header.biSize} - 14;
    return std::int64_t{layout.paletteEntries} * kPaletteEntrySize > room;
}

// bfOffBits + pixelAreaSize stays below 2^64 (2^32 + 2^63), so the sum is exact.
bool pixelRowsExceedFile(const BitmapHeader& header, const BitmapLayout& layout,
                         std::uint32_t fileLength) {
    return std::uint64_t{fileLength} < std::uint64_t{header.bfOffBits} + layout.pixelAreaSize;
}

// The three reasons that carry numbers, at their longest: 3 digits of palette entries
// (capped at 256) and 5 of a 16-bit field, or 10 of a 32-bit one.
static_assert(sizeof "nb couleurs palette (256) et nb bits par pixel (65535) non compatibles" - 1 <=
              kLongestReason);
static_assert(sizeof "fichier non trait\xE9 car compression datas de type 4294967295" - 1 <=
              kLongestReason);
static_assert(sizeof "fichier non trait\xE9 car nb plans (65535) trop grand" - 1 <= kLongestReason);
static_assert(sizeof "la palette doit comporter seulement 2 couleurs, noir et blanc" - 1 <=
              kLongestReason);

ValidationMessage reasonOf(std::string_view text) {
    ValidationMessage message{};
    appendText(message, text);
    return message;
}

ValidationMessage incompatibleDepthReason(std::uint32_t paletteEntries, std::uint16_t bitCount) {
    ValidationMessage message = reasonOf("nb couleurs palette (");
    appendDecimal(message, paletteEntries);
    appendText(message, ") et nb bits par pixel (");
    appendDecimal(message, bitCount);
    appendText(message, ") non compatibles");
    return message;
}

ValidationMessage compressionReason(std::uint32_t compression) {
    ValidationMessage message = reasonOf("fichier non trait\xE9 car compression datas de type ");
    appendDecimal(message, compression);
    return message;
}

ValidationMessage planesReason(std::uint16_t planes) {
    ValidationMessage message = reasonOf("fichier non trait\xE9 car nb plans (");
    appendDecimal(message, planes);
    appendText(message, ") trop grand");
    return message;
}

} // namespace

ValidationMessage validateBitmap(const BitmapHeader& header, const BitmapLayout& layout,
                                 std::uint32_t fileLength) {
    if (header.biSize != kInfoHeaderSize) {
        return reasonOf("taille header autre que 40");
    }
    if (layout.rowStride == 0) {
        return reasonOf("taille en octets d'une ligne de pixels inconnue");
    }
    if (layout.paletteEntries != 0 && !layout.indexedDepth) {
        return incompatibleDepthReason(layout.paletteEntries, header.biBitCount);
    }
    if (paletteOverlapsPixels(header, layout)) {
        return reasonOf("contenu palette incorrect");
    }
    if (header.biCompression == kCompressionNone &&
        pixelRowsExceedFile(header, layout, fileLength)) {
        return reasonOf("fichier trop court, il manque des pixels");
    }
    if (header.biCompression != kCompressionNone && !layout.rle8) {
        return compressionReason(header.biCompression);
    }
    if (header.biPlanes != 1) {
        return planesReason(header.biPlanes);
    }
    if (layout.paletteEntries != 2 || header.biBitCount != 1) {
        return reasonOf("la palette doit comporter seulement 2 couleurs, noir et blanc");
    }
    return ValidationMessage{};
}

} // namespace bitmap
