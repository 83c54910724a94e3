// bitmap.h - decoding, validation and black/white tally of monochrome BMP files.
//
// The BMP bytes this code reads (all multi-byte fields little-endian):
//
//   offset  size  field             role here
//   ------  ----  ----------------  ---------------------------------------------
//        0     2  bfType            carried as stored, never examined ("BM" or not)
//        2     4  bfSize            not consulted
//        6     4  bfReserved1/2     not consulted (two u16 read as one u32)
//       10     4  bfOffBits         offset of the first pixel row in the file
//       14     4  biSize            info header size; only 40 is accepted
//       18     4  biWidth           pixels per row (signed)
//       22     4  biHeight          rows; negative when stored top row first
//       26     2  biPlanes          must be 1
//       28     2  biBitCount        bits per pixel; only 1 is counted
//       30     4  biCompression     0 = BI_RGB (none), 1 = BI_RLE8
//       34     4  biSizeImage       not consulted
//       38     4  biXPelsPerMeter   not consulted
//       42     4  biYPelsPerMeter   not consulted
//       46     4  biClrUsed         palette entries; 0 = derive from the gap
//       50     4  biClrImportant    not consulted
//       54   4*n  palette           n entries of 4 bytes; their colours are never read
//   bfOffBits     pixel rows        each row padded to a multiple of 4 bytes,
//                                   pixels most significant bit first
//
// A pixel whose bit is 0 is counted as black ("noir"), a bit of 1 as white ("blanc"),
// whatever colours the palette holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bitmap {

// The file header (14 bytes) and the info header (40 bytes) that precede the palette.
inline constexpr std::size_t kHeadersSize = 54;

// Every field of the two headers, as stored in the file.
struct BitmapHeader {
    std::uint8_t bfType[2];       // signature bytes, usually "BM"; never examined
    std::uint32_t bfSize;         // file size claimed by the writer; not consulted
    std::uint32_t bfReserved;     // bfReserved1 and bfReserved2 as one value; not consulted
    std::uint32_t bfOffBits;      // offset of the first pixel row from the start of the file
    std::uint32_t biSize;         // info header size; 40 for the BITMAPINFOHEADER counted here
    std::int32_t biWidth;         // pixels per row
    std::int32_t biHeight;        // rows; negative when the top row is stored first
    std::uint16_t biPlanes;       // colour planes; must be 1
    std::uint16_t biBitCount;     // bits per pixel
    std::uint32_t biCompression;  // 0 = BI_RGB, 1 = BI_RLE8, anything else unsupported
    std::uint32_t biSizeImage;    // pixel area size claimed by the writer; not consulted
    std::int32_t biXPelsPerMeter; // horizontal resolution; not consulted
    std::int32_t biYPelsPerMeter; // vertical resolution; not consulted
    std::uint32_t biClrUsed;      // palette entries; 0 means "as many as fit before the pixels"
    std::uint32_t biClrImportant; // not consulted
};

// Values derived from the header. 32-bit fields wrap modulo 2^32, as the format's
// readers have always computed them; pixelAreaSize is exact.
struct BitmapLayout {
    std::uint32_t rows;           // magnitude of biHeight (2^31 for INT32_MIN), wrapping
    std::uint32_t paletteGap;     // bfOffBits - biSize - 14, wrapping below zero
    std::uint32_t paletteEntries; // biClrUsed, or paletteGap / 4 when that is 0; capped at 256
    std::uint32_t rowStride;      // bytes per stored row, a multiple of 4, wrapping; 0 = unknown
    std::uint64_t pixelAreaSize;  // rows * rowStride, exact (below 2^63)
    bool indexedDepth;            // biBitCount is 1, 4 or 8
    bool rle8;                    // biCompression is BI_RLE8 and biBitCount is 8
};

// Pixel counts of an accepted image, exact: a 1-bit file below 2 GiB holds up to 2^34 pixels.
struct PixelTally {
    std::uint64_t black; // pixels whose bit is 0, exact
    std::uint64_t white; // pixels whose bit is 1, exact
};

// A text built in place, so that nothing is allocated once the file is in memory. Its
// capacity is the longest text it must hold; appending past it drops what does not fit.
template <std::size_t Capacity> struct FixedText {
    char bytes[Capacity]; // the text, not zero-terminated (ISO 8859-1 for the messages)
    std::size_t length;   // bytes in use, at most Capacity

    std::string_view view() const { return {bytes, length}; }
    bool empty() const { return length == 0; }
};

// Longest refusal reason: "nb couleurs palette (256) et nb bits par pixel (65535) non
// compatibles" is 70 bytes; the others are shorter (checked where they are built).
inline constexpr std::size_t kLongestReason = 70;
using ValidationMessage = FixedText<kLongestReason>;

// The longest name a report prints, in bytes. The driver takes names of up to 4,999
// characters; Windows turns each UTF-16 unit into at most 3 bytes of its ANSI code page
// (UTF-8, when that is the ANSI page, is the widest).
inline constexpr std::size_t kLongestNameCharacters = 4999;
inline constexpr std::size_t kLongestReportName = 3 * kLongestNameCharacters;

// "\nImage WxH, soit N pixels, B noir, W blanc, total T\n" with 10-digit W and H and
// 20-digit N, B, W and T (2^64 - 1 has 20 digits).
inline constexpr std::size_t kLongestSummary =
    7 + 10 + 1 + 10 + 7 + 20 + 9 + 20 + 7 + 20 + 14 + 20 + 1;
// An empty line, the name, the summary line.
using ReportText = FixedText<1 + kLongestReportName + kLongestSummary>;

// Reads the two headers from the first kHeadersSize bytes of `bytes`.
BitmapHeader decodeHeader(const std::uint8_t* bytes);

// Writes the two headers as the first kHeadersSize bytes of `bytes`: decodeHeader's
// inverse, for the converters that write the files this program counts.
void encodeHeader(const BitmapHeader& header, std::uint8_t* bytes);

// Derives rows, palette size and row stride from the header. Never fails.
BitmapLayout deriveLayout(const BitmapHeader& header);

// Returns an empty text when the image is a counted kind whose pixel rows all lie within
// `fileLength` bytes, otherwise the (ISO 8859-1) reason for refusing it.
ValidationMessage validateBitmap(const BitmapHeader& header, const BitmapLayout& layout,
                                 std::uint32_t fileLength);

// Counts the bits of every row of an image that validateBitmap accepted; `bytes` is the
// whole file. Reads nothing outside bfOffBits .. bfOffBits + pixelAreaSize.
PixelTally tallyPixels(const std::uint8_t* bytes, const BitmapHeader& header,
                       const BitmapLayout& layout);

// The loops that count the bits, all giving the same tally. tallyPixels takes the fastest
// that this processor can run; tests and benchmarks call each one by name.
enum class TallyKernel {
    Portable, // plain 64-bit arithmetic, for any processor
    Popcnt,   // std::popcount: x86's POPCNT, ARM's CNT, z's POPCNT, or the compiler's runtime
};

// True when this processor has the instructions that `kernel` is compiled for.
bool tallyKernelIsSupported(TallyKernel kernel);

// The kernel that tallyPixels uses on this processor: Popcnt where std::popcount is an
// instruction (on x86, when the processor has POPCNT), else Portable.
TallyKernel chosenTallyKernel();

// tallyPixels with the given kernel, which must be supported here.
PixelTally tallyPixelsWith(TallyKernel kernel, const std::uint8_t* bytes,
                           const BitmapHeader& header, const BitmapLayout& layout);

// The plain bit-by-bit count that tallyPixels must always equal; kept for tests and
// benchmarks.
PixelTally tallyPixelsBitByBit(const std::uint8_t* bytes, const BitmapHeader& header,
                               const BitmapLayout& layout);

// The two report lines: the name exactly as typed, then the summary line. A name longer
// than kLongestReportName bytes is cut there; the driver never passes one.
ReportText formatReport(std::string_view rawName, const BitmapHeader& header,
                        const BitmapLayout& layout, const PixelTally& tally);

// Writes formatReport's text to standard output.
void printReport(std::string_view rawName, const BitmapHeader& header, const BitmapLayout& layout,
                 const PixelTally& tally);

} // namespace bitmap
