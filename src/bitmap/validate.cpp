// The accepted subset: an uncompressed BITMAPINFOHEADER image of one plane, one bit per
// pixel and two palette entries, whose rows all lie inside the file. The checks run in a
// fixed order and the first that fails names the reason; the texts are ISO 8859-1.
#include "bitmap.h"
#include "decimal.h"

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

} // namespace

std::string validateBitmap(const BitmapHeader& header, const BitmapLayout& layout,
                           std::uint32_t fileLength) {
    if (header.biSize != kInfoHeaderSize) {
        return "taille header autre que 40";
    }
    if (layout.rowStride == 0) {
        return "taille en octets d'une ligne de pixels inconnue";
    }
    if (layout.paletteEntries != 0 && !layout.indexedDepth) {
        return "nb couleurs palette (" + decimalText(layout.paletteEntries) +
               ") et nb bits par pixel (" + decimalText(header.biBitCount) + ") non compatibles";
    }
    if (paletteOverlapsPixels(header, layout)) {
        return "contenu palette incorrect";
    }
    if (header.biCompression == kCompressionNone &&
        pixelRowsExceedFile(header, layout, fileLength)) {
        return "fichier trop court, il manque des pixels";
    }
    if (header.biCompression != kCompressionNone && !layout.rle8) {
        return "fichier non trait\xE9"
               " car compression datas de type " +
               decimalText(header.biCompression);
    }
    if (header.biPlanes != 1) {
        return "fichier non trait\xE9"
               " car nb plans (" +
               decimalText(header.biPlanes) + ") trop grand";
    }
    if (layout.paletteEntries != 2 || header.biBitCount != 1) {
        return "la palette doit comporter seulement 2 couleurs, noir et blanc";
    }
    return {};
}

} // namespace bitmap
