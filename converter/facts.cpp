// Reading a picture's own fields; the byte layouts are in facts.h.
#include "facts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace facts {
namespace {

bool readAt(const ByteSource& source, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    // Past the end, or a range that wraps: nothing there.
    if (offset > source.size || count > source.size - offset) {
        return false;
    }
    // Nothing to read (an empty chunk or tag): `into` may be an empty vector's null data.
    return count == 0 || source.read(source.context, offset, into, count);
}

std::uint32_t bigU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint16_t bigU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint16_t littleU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t littleU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// A byte source over a block in memory: an EXIF block held by a PNG or a JPEG.
bool readMemory(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const auto* block = static_cast<const std::vector<std::uint8_t>*>(context);
    std::memcpy(into, block->data() + offset, count);
    return true;
}
ByteSource memorySource(const std::vector<std::uint8_t>& block) {
    return {const_cast<std::vector<std::uint8_t>*>(&block), block.size(), readMemory};
}

// --- TIFF structures: TIFF files, and the EXIF blocks of JPEG and PNG.

struct TiffReader {
    ByteSource source;
    bool little; // "II": little-endian; "MM": big-endian
};

std::uint16_t u16(const TiffReader& tiff, const std::uint8_t* p) {
    return tiff.little ? littleU16(p) : bigU16(p);
}
std::uint32_t u32(const TiffReader& tiff, const std::uint8_t* p) {
    return tiff.little ? littleU32(p) : bigU32(p);
}

// One IFD entry: the tag's type and count, and where its value is.
struct TiffEntry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t valueOffset = 0; // in the source: the entry's own 4 bytes or the offset given
};

constexpr std::size_t typeSize(std::uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
        return 2; // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
        return 4; // LONG, SLONG, FLOAT
    case 5:
    case 10:
    case 12:
        return 8; // RATIONAL, SRATIONAL, DOUBLE
    default:
        return 0;
    }
}

bool startTiff(const ByteSource& source, TiffReader& tiff, std::uint64_t& firstIfd) {
    std::uint8_t head[8];
    if (!readAt(source, 0, head, sizeof head)) {
        return false;
    }
    if (head[0] == 'I' && head[1] == 'I') {
        tiff = {source, true};
    } else if (head[0] == 'M' && head[1] == 'M') {
        tiff = {source, false};
    } else {
        return false;
    }
    if (u16(tiff, head + 2) != 42) {
        return false;
    }
    firstIfd = u32(tiff, head + 4);
    return true;
}

// Whether `count` bytes at `offset` are all in the source: checked before any buffer is
// sized from a length the file gives, which may claim up to 4 GiB.
bool within(const ByteSource& source, std::uint64_t offset, std::uint64_t count) {
    return offset <= source.size && count <= source.size - offset;
}

// The entries of the IFD at `offset`, and the next IFD's offset (0 for none). `cutShort`:
// an IFD whose entries run past the end is its entries there are (as Pillow reads an EXIF
// block, one entry at a time), not none.
bool readIfd(const TiffReader& tiff, std::uint64_t offset,
             std::vector<std::pair<std::uint16_t, TiffEntry>>& entries, std::uint64_t& next,
             bool cutShort = false) {
    std::uint8_t countBytes[2];
    if (!readAt(tiff.source, offset, countBytes, 2)) {
        return false;
    }
    std::uint16_t count = u16(tiff, countBytes);
    std::vector<std::uint8_t> raw(std::size_t{count} * 12 + 4);
    if (cutShort && !within(tiff.source, offset + 2, raw.size())) {
        // The whole entries there are, and no next IFD.
        const std::uint64_t room = tiff.source.size - (offset + 2); // offset + 2 was read
        count = static_cast<std::uint16_t>(room / 12 < count ? room / 12 : count);
        raw.assign(std::size_t{count} * 12 + 4, 0);
        if (!readAt(tiff.source, offset + 2, raw.data(), std::size_t{count} * 12)) {
            return false;
        }
    } else if (!readAt(tiff.source, offset + 2, raw.data(), raw.size())) {
        return false;
    }
    entries.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = raw.data() + 12 * i;
        TiffEntry entry;
        entry.type = u16(tiff, e + 2);
        entry.count = u32(tiff, e + 4);
        const std::uint64_t bytes = std::uint64_t{typeSize(entry.type)} * entry.count;
        entry.valueOffset = bytes <= 4 ? offset + 2 + 12 * i + 8 : u32(tiff, e + 8);
        entries.push_back({u16(tiff, e), entry});
    }
    next = u32(tiff, raw.data() + 12 * std::size_t{count});
    return true;
}

// A tag's first entry that can be read: of a known type, with a value, all of it within
// the file; the others are no entry. (libtiff keeps the first, as Pillow does from 13;
// bwtally-tobmp.py reads the entries itself alike.)
const TiffEntry* findTag(const TiffReader& tiff,
                         const std::vector<std::pair<std::uint16_t, TiffEntry>>& entries,
                         std::uint16_t tag) {
    for (const auto& [entryTag, entry] : entries) {
        if (entryTag == tag && typeSize(entry.type) != 0 && entry.count != 0 &&
            within(tiff.source, entry.valueOffset,
                   std::uint64_t{typeSize(entry.type)} * entry.count)) {
            return &entry;
        }
    }
    return nullptr;
}

// The first value of an integer tag, SHORT or LONG; false for none or another type. (A
// BYTE is no integer to Pillow, which keeps it as bytes: an orientation or a unit stored so
// is none.)
bool integerValue(const TiffReader& tiff, const TiffEntry* entry, std::uint32_t& value) {
    if (entry == nullptr || entry->count == 0) {
        return false;
    }
    std::uint8_t b[4];
    if (entry->type == 3 || entry->type == 8) {
        if (!readAt(tiff.source, entry->valueOffset, b, 2)) {
            return false;
        }
        value = u16(tiff, b);
        return true;
    }
    if (entry->type == 4 || entry->type == 9) {
        if (!readAt(tiff.source, entry->valueOffset, b, 4)) {
            return false;
        }
        value = u32(tiff, b);
        return true;
    }
    return false;
}

// A RATIONAL's value as a double: NaN for a zero denominator, as Pillow takes it.
bool rationalValue(const TiffReader& tiff, const TiffEntry* entry, double& value) {
    if (entry == nullptr || entry->count == 0) {
        return false;
    }
    std::uint8_t b[8];
    if (entry->type == 5 || entry->type == 10) {
        if (!readAt(tiff.source, entry->valueOffset, b, 8)) {
            return false;
        }
        const std::uint32_t num = u32(tiff, b), den = u32(tiff, b + 4);
        if (entry->type == 10) {
            value = den == 0 ? NAN
                             : static_cast<double>(static_cast<std::int32_t>(num)) /
                                   static_cast<std::int32_t>(den);
        } else {
            value = den == 0 ? NAN : static_cast<double>(num) / den;
        }
        return true;
    }
    if (entry->type == 11 || entry->type == 12) { // FLOAT, DOUBLE, as Pillow reads them
        if (!readAt(tiff.source, entry->valueOffset, b, entry->type == 11 ? 4 : 8)) {
            return false;
        }
        if (entry->type == 11) {
            const std::uint32_t bits = u32(tiff, b);
            float f;
            std::memcpy(&f, &bits, 4);
            value = f;
        } else {
            const std::uint64_t bits = tiff.little
                                           ? (std::uint64_t{u32(tiff, b + 4)} << 32) | u32(tiff, b)
                                           : (std::uint64_t{u32(tiff, b)} << 32) | u32(tiff, b + 4);
            std::memcpy(&value, &bits, 8);
        }
        return true;
    }
    std::uint32_t whole = 0;
    if (integerValue(tiff, entry, whole)) {
        value = whole;
        return true;
    }
    return false;
}

bool bytesValue(const TiffReader& tiff, const TiffEntry* entry, std::vector<std::uint8_t>& bytes) {
    if (entry == nullptr || typeSize(entry->type) != 1 ||
        !within(tiff.source, entry->valueOffset, entry->count)) {
        return false;
    }
    bytes.resize(entry->count);
    return readAt(tiff.source, entry->valueOffset, bytes.data(), bytes.size());
}

constexpr std::uint16_t kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258,
                        kPhotometric = 262, kStripOffsets = 273, kSamplesPerPixel = 277,
                        kRowsPerStrip = 278, kStripByteCounts = 279, kPlanarConfiguration = 284,
                        kTileWidth = 322, kOrientation = 274, kXResolution = 282,
                        kYResolution = 283, kResolutionUnit = 296, kExtraSamples = 338,
                        kSampleFormat = 339, kIccProfile = 34675, kExifResolutionUnit = 0x0128,
                        kExifXResolution = 0x011A;

// Readers keep one entry of a tag given twice or the other (Pillow the last before 13,
// libtiff the first): the first tag given a second time, or 0.
std::uint32_t firstTagTwice(const std::vector<std::pair<std::uint16_t, TiffEntry>>& entries) {
    std::set<std::uint16_t> seen;
    for (const auto& entry : entries) {
        if (!seen.insert(entry.first).second) {
            return entry.first;
        }
    }
    return 0;
}

// Strips too few for the page's rows (RowsPerStrip to a strip, each plane its own strips):
// Pillow decodes those there are and leaves the rest black, libtiff ignores their offsets.
void countStrips(const TiffReader& tiff,
                 const std::vector<std::pair<std::uint16_t, TiffEntry>>& entries, PageFacts& page) {
    std::uint32_t rows = 0, perStrip = 0, planar = 1, samples = 1;
    if (findTag(tiff, entries, kStripOffsets) == nullptr ||
        findTag(tiff, entries, kTileWidth) != nullptr ||
        !integerValue(tiff, findTag(tiff, entries, kImageLength), rows)) {
        return; // no strips, or tiles: the decoders' own refusal
    }
    const bool perStripGiven = integerValue(tiff, findTag(tiff, entries, kRowsPerStrip), perStrip);
    if (perStripGiven && perStrip == 0) {
        return;
    }
    std::uint64_t needed =
        perStripGiven ? (std::uint64_t{rows} + perStrip - 1) / perStrip : (rows > 0 ? 1 : 0);
    if (integerValue(tiff, findTag(tiff, entries, kPlanarConfiguration), planar) && planar == 2 &&
        integerValue(tiff, findTag(tiff, entries, kSamplesPerPixel), samples) && samples != 0) {
        needed *= samples;
    }
    for (const std::uint16_t tag : {kStripOffsets, kStripByteCounts}) {
        const TiffEntry* entry = findTag(tiff, entries, tag);
        if (entry != nullptr && entry->count < needed) {
            page.strips = entry->count;
            page.stripsNeeded = needed;
            return;
        }
    }
}

std::uint32_t validOrientation(std::uint32_t value) {
    return value >= 1 && value <= 8 ? value : 1;
}

// The first IFD of an EXIF block ("Exif\0\0" then a TIFF structure, or the structure alone).
bool exifEntries(const std::vector<std::uint8_t>& block, std::vector<std::uint8_t>& tiffBytes,
                 TiffReader& tiff, std::vector<std::pair<std::uint16_t, TiffEntry>>& entries) {
    const bool prefixed = block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0;
    tiffBytes.assign(block.begin() + (prefixed ? 6 : 0), block.end());
    std::uint64_t first = 0, next = 0;
    return startTiff(memorySource(tiffBytes), tiff, first) &&
           readIfd(tiff, first, entries, next, true);
}

std::uint32_t exifOrientation(const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> bytes;
    TiffReader tiff{};
    std::vector<std::pair<std::uint16_t, TiffEntry>> entries;
    std::uint32_t value = 1;
    if (!exifEntries(block, bytes, tiff, entries) ||
        !integerValue(tiff, findTag(tiff, entries, kOrientation), value)) {
        return 1;
    }
    return validOrientation(value);
}

// A JPEG without JFIF dots per inch takes them from its EXIF block: the X resolution for
// both axes, in inches unless the unit says centimetres; 72 when the block lacks either.
double exifDotsPerInch(const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> bytes;
    TiffReader tiff{};
    std::vector<std::pair<std::uint16_t, TiffEntry>> entries;
    std::uint32_t unit = 0;
    double dpi = 0;
    if (!exifEntries(block, bytes, tiff, entries) ||
        !integerValue(tiff, findTag(tiff, entries, kExifResolutionUnit), unit) ||
        !rationalValue(tiff, findTag(tiff, entries, kExifXResolution), dpi) || std::isnan(dpi)) {
        return 72;
    }
    return unit == 3 ? dpi * 2.54 : dpi;
}

bool startsWith(const std::uint8_t* bytes, std::size_t size, const char* text) {
    const std::size_t length = std::strlen(text);
    return size >= length && std::memcmp(bytes, text, length) == 0;
}

} // namespace

std::int32_t perMetre(double dotsPerInch) {
    const double value = dotsPerInch / 0.0254;
    if (!std::isfinite(value) || value < 0.5 || value > 2147483647.0) {
        return 0;
    }
    return static_cast<std::int32_t>(std::nearbyint(value)); // half to even, as Python rounds
}

namespace {

// The picture kind a file's own signature names, at its start; Unknown for none.
Kind pictureKindOf(const std::uint8_t* head, std::size_t size) {
    if (startsWith(head, size, "\x89PNG\r\n\x1a\n")) {
        return Kind::Png;
    }
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        return Kind::Jpeg;
    }
    if (startsWith(head, size, "II*") || startsWith(head, size, "MM\0*")) {
        return Kind::Tiff;
    }
    if (startsWith(head, size, "GIF87a") || startsWith(head, size, "GIF89a")) {
        return Kind::Gif;
    }
    if (startsWith(head, size, "BM")) {
        return Kind::Bmp;
    }
    if (size >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0) {
        return Kind::Ico;
    }
    if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
        return Kind::WebP;
    }
    if (size >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
        if (std::memcmp(head + 8, "avif", 4) == 0 || std::memcmp(head + 8, "avis", 4) == 0) {
            return Kind::Avif;
        }
        return Kind::Heif; // heic, heix, mif1 and the other brands of the HEIF family
    }
    if ((size >= 2 && head[0] == 0xFF && head[1] == 0x0A) ||
        (size >= 12 && std::memcmp(head, "\0\0\0\x0CJXL \r\n\x87\n", 12) == 0)) {
        return Kind::JpegXl;
    }
    return Kind::Unknown;
}

} // namespace

// A picture's signature decides first: a PNG or JPEG whose comment holds "%PDF-" is the
// picture, never sent to Ghostscript (an interpreter of programs). Only a file that no
// picture signature names is a document: "%PDF-" anywhere in its first 1024 bytes (a PDF may
// follow a few bytes of anything), or PostScript's "%!" (or a DOS EPS's header) at its start.
Kind kindOf(const ByteSource& source) {
    std::uint8_t head[1024] = {};
    const std::size_t size =
        source.size < sizeof head ? static_cast<std::size_t>(source.size) : sizeof head;
    if (!readAt(source, 0, head, size)) {
        return Kind::Unknown;
    }
    const Kind picture = pictureKindOf(head, size);
    if (picture != Kind::Unknown || isPnm(head, size) || rarerKindBySignature(head, size)) {
        return picture; // (TGA has no signature: a document after junk may look like one)
    }
    for (std::size_t i = 0; i + 5 <= size; ++i) {
        if (std::memcmp(head + i, "%PDF-", 5) == 0) {
            return Kind::Pdf;
        }
    }
    static const std::uint8_t kDosEps[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    if (startsWith(head, size, "%!") || (size >= 4 && std::memcmp(head, kDosEps, 4) == 0)) {
        return Kind::PostScript;
    }
    return Kind::Unknown;
}

bool isPnm(const std::uint8_t* head, std::size_t size) {
    return size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6';
}

const wchar_t* rarerKindBySignature(const std::uint8_t* head, std::size_t size) {
    struct Signature {
        const char* magic;
        const wchar_t* name;
    };
    static const Signature kSignatures[] = {
        {"8BPS", L"PSD"},     {"DDS ", L"DDS"},
        {"icns", L"ICNS"},    {"\x59\xA6\x6A\x95", L"Sun raster"},
        {"\x01\xDA", L"SGI"}, {"/* XPM */", L"XPM"},
        {"#define", L"XBM"},  {"BLP1", L"BLP"},
        {"BLP2", L"BLP"},     {"\xB1\x68\xDE\x3A", L"DCX"},
        {"qoif", L"QOI"},     {"SIMPLE  =", L"FITS"},
    };
    for (const Signature& signature : kSignatures) {
        if (startsWith(head, size, signature.magic)) {
            return signature.name;
        }
    }
    // PCX: its manufacturer byte 10, a version Pillow knows, RLE or none, and a depth.
    if (size >= 4 && head[0] == 10 && head[1] <= 5 && head[1] != 1 && head[2] <= 1 &&
        (head[3] == 1 || head[3] == 2 || head[3] == 4 || head[3] == 8)) {
        return L"PCX";
    }
    return nullptr;
}

bool looksLikeTga(const std::uint8_t* head, std::size_t size) {
    if (size < 18) {
        return false;
    }
    // A colour map of none or one, an image type Pillow decodes, a depth it knows, a size.
    const std::uint8_t mapType = head[1], imageType = head[2], depth = head[16];
    const bool knownType = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                           imageType == 10 || imageType == 11;
    const bool knownDepth = depth == 1 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    const unsigned width = head[12] | head[13] << 8, height = head[14] | head[15] << 8;
    return mapType <= 1 && knownType && knownDepth && width > 0 && height > 0;
}

std::uint64_t pngRowsSize(const PngFacts& png) {
    static const std::uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const std::uint64_t bits =
        std::uint64_t{png.depth} * (png.colour < 7 ? kChannels[png.colour] : 1);
    auto rows = [bits](std::uint64_t w, std::uint64_t h) -> std::uint64_t {
        return w == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
    };
    if (!png.interlaced) {
        return rows(png.width, png.height);
    }
    // Each Adam7 pass's first column and row, and its steps.
    static const std::uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                                {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                                {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& pass : kPasses) {
        const std::uint64_t w =
            png.width > pass[0] ? (png.width - pass[0] + pass[2] - 1) / pass[2] : 0;
        const std::uint64_t h =
            png.height > pass[1] ? (png.height - pass[1] + pass[3] - 1) / pass[3] : 0;
        total += rows(w, h);
    }
    return total;
}

namespace {

// PNG's CRC-32 (ISO 3309), of a chunk's type and body.
std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    for (std::size_t i = 0; i < count; ++i) {
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// Whether the chunk at `at` (its length and type read) has the CRC stored after its body:
// read in pieces, so that a long chunk takes no more memory than a short one.
bool chunkCrcMatches(const ByteSource& source, std::uint64_t at, std::uint32_t length,
                     const std::uint8_t* type) {
    std::uint32_t crc = crcUpdate(0xFFFFFFFFu, type, 4);
    std::uint8_t piece[4096];
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t count =
            length - done < sizeof piece ? static_cast<std::size_t>(length - done) : sizeof piece;
        if (!readAt(source, at + 8 + done, piece, count)) {
            return false;
        }
        crc = crcUpdate(crc, piece, count);
        done += count;
    }
    std::uint8_t stored[4];
    return readAt(source, at + 8 + std::uint64_t{length}, stored, 4) &&
           (crc ^ 0xFFFFFFFFu) == bigU32(stored);
}

void pngFault(PngFacts& png, PngFault fault, const std::uint8_t* type) {
    png.fault = fault;
    const auto letter = [](std::uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    if (letter(type[0]) && letter(type[1]) && letter(type[2]) && letter(type[3])) {
        std::memcpy(png.faultChunk, type, 4);
        png.faultChunk[4] = 0;
    } else {
        // Not a type (a line break among its bytes would split the refusal): its value.
        std::snprintf(png.faultChunk, sizeof png.faultChunk, "0x%02X%02X%02X%02X", type[0], type[1],
                      type[2], type[3]);
    }
}

} // namespace

namespace {

bool isChunk(const std::uint8_t* head, const char* type) {
    return std::memcmp(head + 4, type, 4) == 0;
}

// What the walk keeps between an animation's chunks (their frames, rows and first fault go
// into PngFacts, kept only if the PNG proves animated).
struct ApngWalk {
    std::uint32_t acTLs = 0;      // acTL chunks before IDAT
    std::uint64_t nextNumber = 0; // the sequence number the next fcTL or fdAT must have
};

void apngFault(PngFacts& png, ApngFault fault, std::uint32_t frame, const std::uint8_t* type) {
    if (png.apngFault != ApngFault::None) {
        return; // the first is the one told
    }
    png.apngFault = fault;
    png.apngFaultFrame = frame;
    if (type != nullptr) {
        std::memcpy(png.apngFaultChunk, type, 4);
    }
}

// fcTL and fdAT carry one count from 0 through the file; Pillow refuses a gap.
bool inSequence(ApngWalk& walk, std::uint32_t number) {
    const bool next = number == walk.nextNumber;
    walk.nextNumber = std::uint64_t{number} + 1;
    return next;
}

// One acTL, fcTL or fdAT chunk; `pixelsReached`: an IDAT came before it.
void readAnimationChunk(const std::uint8_t* head, const std::uint8_t* body, std::uint32_t length,
                        std::uint64_t bodyAt, bool pixelsReached, ApngWalk& walk, PngFacts& png) {
    const auto frame = static_cast<std::uint32_t>(png.frames.size());
    if (isChunk(head, "acTL")) {
        if (length < 8) {
            apngFault(png, ApngFault::ShortChunk, frame, head + 4);
            return;
        }
        walk.acTLs += 1;
        png.claimedFrames = bigU32(body);
    } else if (isChunk(head, "fcTL")) {
        if (length < 26) {
            apngFault(png, ApngFault::ShortChunk, frame, head + 4);
            return;
        }
        if (!inSequence(walk, bigU32(body)) || (!pixelsReached && !png.frames.empty())) {
            apngFault(png, ApngFault::OutOfOrder, frame, nullptr); // one frame before IDAT
        }
        PngFrame next;
        next.width = bigU32(body + 4);
        next.height = bigU32(body + 8);
        next.left = bigU32(body + 12);
        next.top = bigU32(body + 16);
        next.dispose = body[24];
        next.blend = body[25];
        next.fromIdat = !pixelsReached;
        png.frames.push_back(next); // (one for each fcTL of the file: bounded by its size)
    } else {                        // fdAT
        if (length < 4) {
            apngFault(png, ApngFault::ShortChunk, frame, head + 4);
            return;
        }
        if (!inSequence(walk, bigU32(body)) || png.frames.empty() || png.frames.back().fromIdat) {
            apngFault(png, ApngFault::OutOfOrder, frame, nullptr); // rows of no frame of theirs
            return;
        }
        png.frames.back().data.push_back({bodyAt + 4, length - 4});
        png.frames.back().dataBytes += length - 4;
    }
}

// Once every chunk is read: whether the PNG is an animation, and its frames' own faults.
void finishAnimation(const ApngWalk& walk, PngFacts& png) {
    png.animated = walk.acTLs == 1 && png.claimedFrames >= 1 && png.claimedFrames <= 0x80000000u;
    if (!png.animated) {
        png.frames.clear(); // Pillow shows the default image alone, and so does this program
        png.apngFault = ApngFault::None;
        return;
    }
    if (png.apngFault == ApngFault::None && png.frames.size() != png.claimedFrames) {
        apngFault(png, ApngFault::FrameCount, 0, nullptr);
    }
    for (std::uint32_t i = 0; i < png.frames.size() && png.apngFault == ApngFault::None; ++i) {
        const PngFrame& f = png.frames[i];
        if (f.width == 0 || f.height == 0) {
            apngFault(png, ApngFault::NoPixels, i, nullptr);
        } else if (std::uint64_t{f.left} + f.width > png.width ||
                   std::uint64_t{f.top} + f.height > png.height) {
            apngFault(png, ApngFault::PastPage, i, nullptr);
        } else if (f.fromIdat &&
                   (f.left != 0 || f.top != 0 || f.width != png.width || f.height != png.height)) {
            apngFault(png, ApngFault::FirstNotWhole, i, nullptr);
        } else if (f.dispose > 2 || f.blend > 1) {
            apngFault(png, ApngFault::UnknownOperation, i, nullptr);
        } else if (!f.fromIdat && f.data.empty()) {
            apngFault(png, ApngFault::NoData, i, nullptr);
        }
    }
}

} // namespace

std::uint32_t pngCrc(const std::uint8_t* bytes, std::size_t count) {
    return crcUpdate(0xFFFFFFFFu, bytes, count) ^ 0xFFFFFFFFu;
}

std::uint32_t pngPages(const PngFacts& png) {
    if (!png.animated || png.frames.empty()) {
        return 1;
    }
    const auto frames = static_cast<std::uint32_t>(png.frames.size());
    return png.frames.front().fromIdat ? frames : frames + 1;
}

bool readPng(const ByteSource& source, PngFacts& png, PageFacts& page) {
    std::uint64_t at = 8;
    bool header = false, pixelsReached = false;
    std::vector<std::uint8_t> exif;
    ApngWalk walk;
    for (;;) {
        std::uint8_t head[8];
        if (!readAt(source, at, head, 8)) {
            break; // no more chunks: a file that ends after its data, IEND or not
        }
        const std::uint32_t length = bigU32(head);
        const std::uint64_t body = at + 8;
        if (isChunk(head, "IEND")) {
            break;
        }
        if (!within(source, body, std::uint64_t{length} + 4)) {
            pngFault(png, PngFault::CutShort, head + 4);
            break;
        }
        if (isChunk(head, "IDAT")) {
            pixelsReached = true;
        }
        // An animation's chunks are checked where they are: this program decodes their rows.
        const bool animation =
            isChunk(head, "acTL") || isChunk(head, "fcTL") || isChunk(head, "fdAT");
        const bool animated =
            walk.acTLs == 1 && png.claimedFrames >= 1 && png.claimedFrames <= 0x80000000u;
        // (Pillow reads no acTL past IDAT, nor fcTL or fdAT in a PNG that is no animation.)
        const bool taken = animation && (pixelsReached ? animated && !isChunk(head, "acTL") : true);
        if ((!pixelsReached || taken) && !chunkCrcMatches(source, at, length, head + 4)) {
            pngFault(png, PngFault::BadCrc, head + 4);
            break;
        }
        auto readBody = [&](std::vector<std::uint8_t>& into, std::uint32_t most) {
            const std::uint32_t count = length < most ? length : most;
            into.resize(count); // within the file, checked above
            return readAt(source, body, into.data(), into.size());
        };
        std::vector<std::uint8_t> bytes;
        if (isChunk(head, "IHDR") && length >= 13 && readBody(bytes, 13)) {
            png.width = bigU32(bytes.data());
            png.height = bigU32(bytes.data() + 4);
            png.depth = bytes[8];
            png.colour = bytes[9];
            png.compression = bytes[10];
            png.filter = bytes[11];
            png.interlaced = bytes[12] == 1;
            header = true;
        } else if (isChunk(head, "eXIf") && readBody(bytes, length)) {
            exif = bytes;
        } else if (isChunk(head, "IDAT")) {
            png.idatBytes += length;
            png.idat.push_back({body, length});
        } else if (isChunk(head, "PLTE") && readBody(bytes, 768)) {
            png.paletteEntries = length / 3;
            png.palette = bytes;
            png.palette.resize(bytes.size() / 3 * 3);
        } else if (!pixelsReached && isChunk(head, "pHYs") && length >= 9 && readBody(bytes, 9)) {
            // Only a unit of metres says a resolution; a unit of 0 is an aspect ratio.
            if (bytes[8] == 1) {
                page.resolution = {perMetre(bigU32(bytes.data()) * 0.0254),
                                   perMetre(bigU32(bytes.data() + 4) * 0.0254)};
            }
        } else if (!pixelsReached && isChunk(head, "tRNS") && readBody(bytes, 256)) {
            if (png.colour == 0 && length >= 2) {
                png.transparentColour = true;
                png.transparent[0] = bigU16(bytes.data());
            } else if (png.colour == 2 && length >= 6) {
                png.transparentColour = true;
                for (int c = 0; c < 3; ++c) {
                    png.transparent[c] = bigU16(bytes.data() + 2 * c);
                }
            } else if (png.colour == 3) {
                png.paletteAlpha = bytes;
            }
        } else if (taken && readBody(bytes, 26)) {
            readAnimationChunk(head, bytes.data(), length, body, pixelsReached, walk, png);
        }
        at = body + length + 4;
    }
    finishAnimation(walk, png);
    page.orientation = exif.empty() ? 1 : exifOrientation(exif);
    return header;
}

bool readJpeg(const ByteSource& source, PageFacts& page) {
    std::uint64_t at = 2;
    bool dpiFound = false;
    double dpiX = 0, dpiY = 0;
    std::vector<std::uint8_t> exif;
    std::vector<std::vector<std::uint8_t>> iccPieces;
    for (;;) {
        std::uint8_t marker[2];
        if (!readAt(source, at, marker, 2)) {
            break;
        }
        if (marker[0] != 0xFF || marker[1] == 0xFF) { // junk between segments, or a fill byte,
            at += 1;                                  // which Pillow steps over
            continue;
        }
        if (marker[1] == 0x00) { // an escaped 0xFF out of place: stepped over too
            at += 2;
            continue;
        }
        // EOI too: Pillow reads on past it to the next image's segments and its scan, which
        // is then the one decoded.
        if (marker[1] == 0xD8 || marker[1] == 0xD9 || marker[1] == 0x01 ||
            (marker[1] >= 0xD0 && marker[1] <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker[1] == 0xDA) { // the scan's data
            break;
        }
        std::uint8_t lengthBytes[2];
        if (!readAt(source, at + 2, lengthBytes, 2)) {
            break;
        }
        // A length under 2 (it counts its own two bytes) is an empty segment, as Pillow takes
        // it, and what follows is read on.
        const std::uint16_t length = bigU16(lengthBytes) < 2 ? 2 : bigU16(lengthBytes);
        std::vector<std::uint8_t> body(length - 2u);
        if (!readAt(source, at + 4, body.data(), body.size())) {
            break;
        }
        const std::uint8_t* b = body.data();
        if (marker[1] == 0xE0 && startsWith(b, body.size(), "JFIF") && body.size() >= 12) {
            // Dots per inch, per centimetre; 0: an aspect ratio. The last such segment is
            // the one read (Pillow's): after an aspect ratio, EXIF's or none.
            dpiFound = b[7] == 1 || b[7] == 2;
            if (dpiFound) {
                const double toInch = b[7] == 2 ? 2.54 : 1.0;
                dpiX = bigU16(b + 8) * toInch;
                dpiY = bigU16(b + 10) * toInch;
            }
        } else if (marker[1] == 0xE1 && startsWith(b, body.size(), "Exif") && body.size() >= 5 &&
                   b[4] == 0 && exif.empty()) {
            exif = body;
        } else if (marker[1] == 0xE2 && body.size() >= 14 &&
                   std::memcmp(b, "ICC_PROFILE\0", 12) == 0) {
            const std::size_t sequence = b[12];
            if (iccPieces.size() < sequence) {
                iccPieces.resize(sequence);
            }
            if (sequence >= 1) {
                iccPieces[sequence - 1].assign(body.begin() + 14, body.end());
            }
        }
        at += 2 + std::uint64_t{length};
    }
    if (!dpiFound && !exif.empty()) {
        dpiFound = true;
        dpiX = dpiY = exifDotsPerInch(exif);
    }
    if (dpiFound) {
        page.resolution = {perMetre(dpiX), perMetre(dpiY)};
    }
    page.orientation = exif.empty() ? 1 : exifOrientation(exif);
    for (const auto& piece : iccPieces) {
        page.icc.insert(page.icc.end(), piece.begin(), piece.end());
    }
    return true;
}

bool readTiff(const ByteSource& source, std::vector<PageFacts>& pages, TiffChain& chain) {
    TiffReader tiff{};
    std::uint64_t offset = 0;
    chain = TiffChain::Ends;
    if (!startTiff(source, tiff, offset)) {
        return false;
    }
    std::vector<std::pair<std::uint16_t, TiffEntry>> entries;
    std::set<std::uint64_t> visited; // each IFD's offset: the chain is followed once
    while (offset != 0) {
        if (!visited.insert(offset).second) {
            chain = TiffChain::LoopsBack;
            break;
        }
        if (pages.size() == kTiffPagesLimit) {
            chain = TiffChain::TooLong;
            break;
        }
        std::uint64_t next = 0;
        if (!readIfd(tiff, offset, entries, next)) {
            chain = TiffChain::CutShort;
            break;
        }
        PageFacts page;
        std::uint32_t value = 0;
        if (integerValue(tiff, findTag(tiff, entries, kOrientation), value)) {
            page.orientation = validOrientation(value);
        }
        integerValue(tiff, findTag(tiff, entries, kImageWidth), page.width);
        integerValue(tiff, findTag(tiff, entries, kImageLength), page.height);
        integerValue(tiff, findTag(tiff, entries, kBitsPerSample), page.bitsPerSample);
        integerValue(tiff, findTag(tiff, entries, kSampleFormat), page.sampleFormat);
        if (integerValue(tiff, findTag(tiff, entries, kPhotometric), value)) {
            page.photometric = static_cast<std::int32_t>(value & 0xFFFF);
        }
        if (integerValue(tiff, findTag(tiff, entries, kExtraSamples), value)) {
            page.extraSamples = static_cast<std::int32_t>(value & 0xFFFF);
        }
        // The resolution needs both tags and a unit of inches (the default) or centimetres.
        std::uint32_t unit = 2;
        integerValue(tiff, findTag(tiff, entries, kResolutionUnit), unit);
        double x = 0, y = 0;
        if ((unit == 2 || unit == 3) &&
            rationalValue(tiff, findTag(tiff, entries, kXResolution), x) &&
            rationalValue(tiff, findTag(tiff, entries, kYResolution), y)) {
            const double toInch = unit == 3 ? 2.54 : 1.0;
            page.resolution = {perMetre(x * toInch), perMetre(y * toInch)};
        }
        bytesValue(tiff, findTag(tiff, entries, kIccProfile), page.icc);
        page.tagTwice = firstTagTwice(entries);
        countStrips(tiff, entries, page);
        pages.push_back(std::move(page));
        offset = next;
    }
    return !pages.empty();
}

bool readBmp(const ByteSource& source, PageFacts& page) {
    std::uint8_t head[46];
    if (!readAt(source, 0, head, sizeof head)) {
        return false;
    }
    // The 12-byte OS/2 header has no resolution.
    if (littleU32(head + 14) >= 40) {
        const auto x = static_cast<std::int32_t>(littleU32(head + 38));
        const auto y = static_cast<std::int32_t>(littleU32(head + 42));
        page.resolution = {perMetre(x / 39.3701), perMetre(y / 39.3701)};
    }
    return true;
}

// An icon's directory: reserved (2 bytes, 0), type (2, 1), count (2), then 16 bytes an
// entry: width and height (a byte each, 0 for 256), colours (0 for 8 bits or more),
// reserved, planes (2), bits per pixel (2), the picture's size and offset (4 each).
std::uint32_t icoShownEntry(const ByteSource& source) {
    std::uint8_t head[6];
    if (!readAt(source, 0, head, sizeof head)) {
        return kNoEntry;
    }
    const std::uint32_t count = littleU16(head + 4);
    std::uint32_t best = kNoEntry;
    std::uint64_t bestSquare = 0;
    std::uint32_t bestDepth = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t entry[16];
        if (!readAt(source, 6 + std::uint64_t{16} * i, entry, sizeof entry)) {
            break; // a directory cut short: the entries read
        }
        const std::uint64_t width = entry[0] == 0 ? 256 : entry[0];
        const std::uint64_t height = entry[1] == 0 ? 256 : entry[1];
        const std::uint32_t colours = entry[2];
        // The colour depth by the bits field, else by the colours counted (ceil(log2 n),
        // none for a count of 1), else 256.
        std::uint32_t depth = littleU16(entry + 6);
        if (depth == 0 && colours > 1) {
            while ((1u << depth) < colours) {
                ++depth;
            }
        }
        depth = depth == 0 ? 256 : depth;
        // The largest, then the deepest; of entries alike, the first.
        const std::uint64_t square = width * height;
        if (best == kNoEntry || square > bestSquare ||
            (square == bestSquare && depth > bestDepth)) {
            best = i;
            bestSquare = square;
            bestDepth = depth;
        }
    }
    return best;
}

namespace {

// The first frame's extent, which can reach past the screen (up to 2 x 65535): the page.
void growToFirstFrame(GifFacts& gif) {
    const GifFrame& first = gif.frames.front();
    gif.width = std::max(gif.width, first.left + first.width);
    gif.height = std::max(gif.height, first.top + first.height);
}

void findGifFault(GifFacts& gif) {
    for (std::uint32_t index = 0; index < gif.frames.size(); ++index) {
        const GifFrame& frame = gif.frames[index];
        if (frame.width == 0 || frame.height == 0) {
            gif.fault = GifFault::NoPixels;
        } else if (frame.left + frame.width > gif.width || frame.top + frame.height > gif.height) {
            gif.fault = GifFault::PastPage;
        } else {
            continue;
        }
        gif.faultFrame = index;
        return;
    }
}

} // namespace

bool readGif(const ByteSource& source, GifFacts& gif) {
    std::uint8_t screen[13];
    if (!readAt(source, 0, screen, sizeof screen)) {
        return false;
    }
    gif.width = littleU16(screen + 6);
    gif.height = littleU16(screen + 8);
    std::uint64_t at = 13;
    if (screen[10] & 0x80) {
        gif.background = screen[11];
        gif.globalPalette.resize(std::size_t{3} << ((screen[10] & 7) + 1));
        if (!readAt(source, at, gif.globalPalette.data(), gif.globalPalette.size())) {
            return false;
        }
        at += gif.globalPalette.size();
    }
    // The sub-blocks of an extension or of LZW data: each a length byte, 0 ending them.
    auto skipSubBlocks = [&](std::uint64_t& position) {
        for (;;) {
            std::uint8_t length;
            if (!readAt(source, position, &length, 1)) {
                return false;
            }
            position += 1 + std::uint64_t{length};
            if (length == 0) {
                return true;
            }
        }
    };
    GifFrame pending;
    for (;;) {
        std::uint8_t introducer;
        if (!readAt(source, at, &introducer, 1) || introducer == ';') {
            break;
        }
        if (introducer == '!') {
            std::uint8_t label[2];
            if (!readAt(source, at + 1, label, 2)) {
                break;
            }
            if (label[0] == 0xF9 && label[1] >= 4) {
                std::uint8_t control[4];
                if (!readAt(source, at + 3, control, 4)) {
                    break;
                }
                pending.transparentIndex = (control[0] & 1) ? control[3] : -1;
                pending.disposal = (control[0] >> 2) & 7;
            }
            at += 2;
            if (!skipSubBlocks(at)) {
                break;
            }
        } else if (introducer == ',') {
            std::uint8_t descriptor[9];
            if (!readAt(source, at + 1, descriptor, 9)) {
                break;
            }
            GifFrame frame = pending;
            frame.left = littleU16(descriptor);
            frame.top = littleU16(descriptor + 2);
            frame.width = littleU16(descriptor + 4);
            frame.height = littleU16(descriptor + 6);
            at += 10;
            if (descriptor[8] & 0x80) {
                frame.palette.resize(std::size_t{3} << ((descriptor[8] & 7) + 1));
                if (!readAt(source, at, frame.palette.data(), frame.palette.size())) {
                    break;
                }
                at += frame.palette.size();
            }
            at += 1; // the LZW minimum code size
            gif.frames.push_back(std::move(frame));
            pending = GifFrame{};
            if (!skipSubBlocks(at)) {
                break;
            }
        } else {
            at += 1; // a stray byte between blocks, which readers step over
        }
    }
    if (gif.frames.empty()) {
        return false;
    }
    growToFirstFrame(gif);
    findGifFault(gif);
    return true;
}

} // namespace facts
