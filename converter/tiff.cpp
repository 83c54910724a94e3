// tiff.cpp - a TIFF's pages on libtiff, as the Python converter reads them through Pillow.
//
// The file: "II*\0" (little-endian) or "MM\0*" (big-endian), the first IFD's offset (4
// bytes); each IFD its entry count (2), 12-byte entries (tag 2, type 2, count 4, the value
// or its offset 4) and the next IFD's offset (4), 0 after the last page. A page's pixels
// are strips (StripOffsets, StripByteCounts, RowsPerStrip rows each) or tiles (TileOffsets,
// TileByteCounts, TileWidth x TileLength), of PlanarConfiguration 1 (a pixel's samples
// together) or 2 (each sample a plane of its own, its own strips or tiles), compressed by
// Compression (with a Predictor for LZW, Deflate, ZSTD, LZMA), the samples
// SamplesPerPixel of BitsPerSample bits and SampleFormat (1 unsigned, 2 signed, 3 float),
// read as PhotometricInterpretation says (0 white is zero, 1 black is zero, 2 RGB, 3
// palette through ColorMap, 5 CMYK, 6 YCbCr, 8 CIELab) and ExtraSamples (0 unspecified, 1
// associated alpha, 2 unassociated alpha), bits in FillOrder.
//
// The road: facts::readTiff reads each page's own fields and how the chain of IFDs ends
// (a batch of 65535 pages at a time: Pillow counts no limit), and this file walks the
// chain once more for what facts does not keep: each IFD's offset, the tags of its layout
// as Pillow reads them, and whether Pillow stops inside it (at a value past the file's
// end). The refusals of the Python converter come first, in its order: each page's tag
// given twice, samples it does not convert, strips too few; the chain's end; then each
// page's layout as Pillow's table of modes takes it (the first page's refused as no
// picture Pillow reads, a later one in Pillow's words), and a chain that Pillow ends
// early. libtiff then opens the file (its header alone, with quiet handlers of its own:
// nothing printed, each error a refusal), and each page is its IFD (TIFFSetSubDirectory),
// decoded a strip, a row of tiles or a scanline at a time into a chunk buffer in the
// stored layout (libtiff undoes compression, predictor, fill order and byte order: samples
// come in this machine's order), gathered into a band of rows in one of samples.h's kinds,
// and packed into the page's bits. YCbCr that is not JPEG, and old-style JPEG, come
// through libtiff's RGBA interface, as Pillow reads them; JPEG's YCbCr is made RGB by
// libjpeg (JPEGCOLORMODE), as Pillow asks. Where Pillow reads a layout its own way (its
// raw reader's planes, fill orders and rows past the file's end, its libtiff reader's
// planes and big-endian floats: pillowWays, rawShortfall), this reader does the same, so
// that the bytes and the refusals are the Python converter's.
//
// Samples Pillow can't read that this reader converts by the format's own definition:
// 16-bit floats (black below one half, NaN white), 64-bit floats, 16-bit CMYK (the
// formula at 16 bits, or the profile at 16 bits), 16-bit associated alpha (over white).
#include "colour.h"
#include "picture.h"
#include "samples.h"
#include "source.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace picture {
namespace {

// --- The chain walked again, for what facts does not keep.

// An integer tag as Pillow reads it (SHORT or LONG values, the first 6 of them).
struct TagValues {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;            // 3 SHORT, 4 LONG
    std::uint32_t count = 0;           // values given
    std::uint64_t at = 0;              // where they are in the file
    std::vector<std::uint32_t> values; // the first 6
};

struct IfdFacts {
    std::uint64_t offset = 0;    // where the IFD is
    bool pillowStops = false;    // an entry whose value runs past the file's end: Pillow
                                 // stops reading the IFD there, and its chain with it
    std::vector<TagValues> tags; // the layout's tags Pillow has read (kLayoutTags)
    bool colourMap = false;      // ColorMap given (before any stop)
};

// The tags of a page's layout, as Pillow keys its table by them: Compression,
// Photometric, FillOrder, BitsPerSample, SamplesPerPixel, PlanarConfiguration,
// ExtraSamples, SampleFormat; ImageWidth, ImageLength; and for Pillow's own reading of
// uncompressed pages and palettes StripOffsets, TileOffsets, TileWidth, TileLength,
// RowsPerStrip and ColorMap.
constexpr std::uint16_t kLayoutTags[] = {259, 262, 266, 258, 277, 284, 338, 339,
                                         273, 324, 256, 257, 322, 323, 278, 320};

const TagValues* tagOf(const IfdFacts& ifd, std::uint16_t tag) {
    for (const TagValues& t : ifd.tags) {
        if (t.tag == tag) {
            return &t;
        }
    }
    return nullptr;
}

// The first value of a tag, or `otherwise` when it is not given.
std::uint32_t firstOf(const IfdFacts& ifd, std::uint16_t tag, std::uint32_t otherwise) {
    const TagValues* t = tagOf(ifd, tag);
    return t != nullptr && !t->values.empty() ? t->values[0] : otherwise;
}

std::uint32_t fieldU16(bool little, const std::uint8_t* p) {
    return little ? p[0] | (p[1] << 8) : (p[0] << 8) | p[1];
}
std::uint32_t fieldU32(bool little, const std::uint8_t* p) {
    return little ? p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24)
                  : (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The bytes of one value of each type Pillow reads (0: a type it skips).
std::uint32_t pillowTypeSize(std::uint32_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 9:
    case 11:
    case 13:
        return 4;
    case 5:
    case 10:
    case 12:
    case 16: // LONG8, which Pillow reads in a TIFF too
        return 8;
    default:
        return 0;
    }
}

// The entry at `e`, if it is one of kLayoutTags in SHORTs or LONGs, into `ifd`'s tags (a
// tag given again replaces the one before, as Pillow 9 reads them).
void readLayoutTag(source::File& file, bool little, const std::uint8_t* e, std::uint64_t entryAt,
                   IfdFacts& ifd) {
    const std::uint16_t tag = static_cast<std::uint16_t>(fieldU16(little, e));
    const std::uint32_t type = fieldU16(little, e + 2), count = fieldU32(little, e + 4);
    if (std::find(std::begin(kLayoutTags), std::end(kLayoutTags), tag) == std::end(kLayoutTags) ||
        (type != 3 && type != 4) || count == 0) {
        return;
    }
    const std::uint32_t size = type == 3 ? 2 : 4;
    const std::uint32_t kept = count < 6 ? count : 6;
    std::uint8_t bytes[24];
    const bool inside = std::uint64_t{count} * size <= 4;
    const std::uint64_t at = inside ? entryAt + 8 : fieldU32(little, e + 8);
    if (inside) {
        std::memcpy(bytes, e + 8, 4);
    } else if (!source::readAt(file, at, bytes, std::size_t{kept} * size)) {
        return; // within the file, as checked: not reached
    }
    TagValues values;
    values.tag = tag;
    values.type = static_cast<std::uint16_t>(type);
    values.count = count;
    values.at = at;
    for (std::uint32_t k = 0; k < kept; ++k) {
        values.values.push_back(size == 2 ? fieldU16(little, bytes + 2 * k)
                                          : fieldU32(little, bytes + 4 * k));
    }
    for (TagValues& t : ifd.tags) {
        if (t.tag == tag) {
            t = values;
            return;
        }
    }
    ifd.tags.push_back(values);
}

// Each of the `count` pages' IFDs from the one at `offset`, as facts has found them (the
// chain is known to hold them all), and `offset` then the next one's: false if the file
// can't be read again.
bool walkChain(source::File& file, bool little, std::uint64_t& offset, std::size_t count,
               std::vector<IfdFacts>& ifds) {
    std::vector<std::uint8_t> entries;
    for (std::size_t page = 0; page < count; ++page) {
        IfdFacts ifd;
        ifd.offset = offset;
        std::uint8_t countBytes[2], next[4];
        if (!source::readAt(file, offset, countBytes, 2)) {
            return false;
        }
        const std::uint32_t n = fieldU16(little, countBytes);
        entries.resize(std::size_t{n} * 12);
        if (!source::readAt(file, offset + 2, entries.data(), entries.size()) ||
            !source::readAt(file, offset + 2 + entries.size(), next, 4)) {
            return false;
        }
        for (std::uint32_t i = 0; i < n && !ifd.pillowStops; ++i) {
            const std::uint8_t* e = entries.data() + 12 * std::size_t{i};
            const std::uint32_t tag = fieldU16(little, e), type = fieldU16(little, e + 2);
            const std::uint32_t values = fieldU32(little, e + 4);
            const std::uint64_t size = std::uint64_t{pillowTypeSize(type)} * values;
            if (size > 4 && std::uint64_t{fieldU32(little, e + 8)} + size > file.size) {
                ifd.pillowStops = true; // this entry and those after it are lost to Pillow
                break;
            }
            ifd.colourMap = ifd.colourMap || (tag == 320 && size > 0);
            readLayoutTag(file, little, e, offset + 2 + 12 * std::uint64_t{i}, ifd);
        }
        ifds.push_back(ifd);
        offset = fieldU32(little, next);
    }
    return true;
}

// A file seen through a header of this reader's making, whose first IFD is `first`: so
// that facts::readTiff, which stops at kTiffPagesLimit pages, reads on from there.
struct ShiftedHeader {
    source::File* file;
    std::uint8_t head[8];
};

bool readShifted(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    auto* shifted = static_cast<ShiftedHeader*>(context);
    while (count > 0 && offset < 8) {
        *into++ = shifted->head[offset++];
        --count;
    }
    return count == 0 || source::readAt(*shifted->file, offset, into, count);
}

// Pages held at most: a page's fields take some hundred bytes, and a small file can chain
// millions of IFDs.
constexpr std::size_t kPagesHeld = std::size_t{1} << 22;

// Every page of the chain, facts' and ours, and how the chain ends: facts' pages a batch of
// kTiffPagesLimit at a time (Pillow counts no limit), a chain that comes back to a page
// of an earlier batch ending as one that loops back. False for no page at all.
bool readAllPages(source::File& file, const std::uint8_t* head,
                  std::vector<facts::PageFacts>& pages, std::vector<IfdFacts>& ifds,
                  facts::TiffChain& chain) {
    const bool little = head[0] == 'I';
    std::uint64_t offset = fieldU32(little, head + 4);
    ShiftedHeader shifted{&file, {}};
    std::memcpy(shifted.head, head, 8);
    std::unordered_set<std::uint64_t> seen;
    for (;;) {
        std::vector<facts::PageFacts> batch;
        const std::uint32_t first = static_cast<std::uint32_t>(offset);
        shifted.head[4 + (little ? 0 : 3)] = static_cast<std::uint8_t>(first);
        shifted.head[4 + (little ? 1 : 2)] = static_cast<std::uint8_t>(first >> 8);
        shifted.head[4 + (little ? 2 : 1)] = static_cast<std::uint8_t>(first >> 16);
        shifted.head[4 + (little ? 3 : 0)] = static_cast<std::uint8_t>(first >> 24);
        facts::readTiff(facts::ByteSource{&shifted, file.size, readShifted}, batch, chain);
        const std::size_t before = ifds.size();
        if (!walkChain(file, little, offset, batch.size(), ifds)) {
            return !pages.empty();
        }
        for (std::size_t i = before; i < ifds.size(); ++i) {
            if (!seen.insert(ifds[i].offset).second) {
                chain = facts::TiffChain::LoopsBack; // back to a page of an earlier batch
                ifds.resize(i);
                batch.resize(i - before);
                break;
            }
        }
        for (facts::PageFacts& page : batch) {
            pages.push_back(std::move(page));
        }
        if (chain != facts::TiffChain::TooLong) {
            return !pages.empty();
        }
        if (pages.size() > kPagesHeld) {
            ifds.clear(); // refused for memory
            return true;
        }
        chain = facts::TiffChain::Ends;
    }
}

// --- How each page is decoded: Pillow's table of modes, and the kinds it gives.

enum class Road {
    Packed,          // 1, 2 or 4 bits of grey or palette: the rows as stored
    Samples,         // the first `keep` samples of each pixel, as they are
    Half,            // 16-bit floats, as single ones
    HighBytes,       // 16-bit RGB read at 8 bits (Pillow's RGBX;16): the high bytes
    Premultiplied16, // 16-bit associated alpha, over white
    PaletteAlpha,    // a palette index and an alpha: RGBA
    Cmyk,            // 8-bit CMYK (through the profile when it has one)
    Cmyk16,          // 16-bit CMYK, by the formula or the profile
    Rgba,            // libtiff's RGBA interface (YCbCr, old-style JPEG)
    Grey12,          // 12-bit grey, packed: each value as a 16-bit one, unscaled
    Lab,             // CIELab (a and b signed) into sRGB through Little CMS, as Pillow
};

struct PageRoad {
    Road road = Road::Samples;
    samples::Layout layout;       // the band's kind
    std::uint32_t keep = 1;       // Samples: samples a pixel kept
    bool invert = false;          // white is zero (1- to 8-bit grey): samples inverted
    bool jpegRgb = false;         // JPEG's YCbCr made RGB by libjpeg
    std::wstring refusal;         // samples refused as Pillow begins reading them, or empty
    std::wstring refusalOnceRead; // samples refused once read (signed), or empty
    // Pillow's own ways with some layouts, kept so that the bytes are the Python
    // converter's:
    bool swap32 = false;        // big-endian floats through libtiff, read as if stored
    bool zeroAlpha = false;     // grey or palette + alpha in planes: alpha never read (0)
    bool high16 = false;        // 16-bit samples in planes: the high byte twice
    bool labAsStored = false;   // Lab in planes: a and b not offset (each plane copied)
    bool rgbaPlanes = false;    // RGBA in planes: unpremultiplied where libtiff's first
                                // extra sample is unspecified or associated alpha
    bool unpremultiply = false; // so, for this page
};

// The compressions Pillow names (its COMPRESSION_INFO); it reads no page of another.
bool pillowCompression(std::uint32_t compression) {
    static constexpr std::uint32_t kNamed[] = {
        1, 2, 3, 4, 5, 6, 7, 8, 32771, 32773, 32809, 32946, 34676, 34677, 34925, 50000, 50001};
    return std::find(std::begin(kNamed), std::end(kNamed), compression) != std::end(kNamed);
}

// A page's key into Pillow's table of modes (its byte order, Photometric, SampleFormat,
// FillOrder, BitsPerSample, ExtraSamples), and what else decides how Pillow reads it.
struct PillowKey {
    bool big = false;
    std::int32_t photometric = 0;
    std::uint32_t sampleFormat = 1;
    std::uint32_t fillOrder = 1;
    std::uint32_t bits = 1;
    std::uint32_t samples = 1;
    std::vector<std::uint16_t> extras;
    std::uint32_t compression = 1;
    std::uint32_t planar = 1;
};

bool extrasAre(const PillowKey& key, std::initializer_list<std::uint16_t> values) {
    return key.extras.size() == values.size() &&
           std::equal(values.begin(), values.end(), key.extras.begin());
}

constexpr const wchar_t* kUnknownMode = L"unknown pixel mode";
// libtiff's failures, in the words Pillow's reader on libtiff gives them.
constexpr const wchar_t* kDamaged = L"its data is damaged: Pillow's decoder failed with error -2";

// The page's road by Pillow's table (its modes and raw modes), or the refusal: Pillow's
// words (kUnknownMode and the like), or the Python converter's.
bool roadOf(const PillowKey& key, PageRoad& road, std::wstring& reason) {
    using samples::Kind;
    const std::uint32_t bits = key.bits, spp = key.samples;
    const bool fo1 = key.fillOrder == 1;
    const bool grey = key.photometric == 0 || key.photometric == 1;
    reason.clear();
    if (spp > 6) {
        reason = L"Invalid value for samples per pixel";
        return false;
    }
    const std::uint32_t format = spp > 1 && key.sampleFormat == 1 ? 1 : key.sampleFormat;
    auto samplesRoad = [&](Kind kind, std::uint32_t keep) {
        road.road = Road::Samples;
        road.layout.kind = kind;
        road.keep = keep;
        return true;
    };
    if (spp == 1 && grey && format == 1 && key.extras.empty()) {
        if (bits == 1 || bits == 2 || bits == 4) {
            road.road = Road::Packed;
            road.layout.kind = bits == 1 ? Kind::Bilevel : Kind::GreyBits;
            road.layout.bits = bits;
            road.invert = key.photometric == 0;
            return true;
        }
        if (bits == 8) {
            road.invert = key.photometric == 0;
            return samplesRoad(Kind::Grey8, 1);
        }
        if (bits == 16 && (!key.big || key.photometric == 1) &&
            (fo1 || (!key.big && key.photometric == 1))) {
            return samplesRoad(key.photometric == 0 ? Kind::Grey16WhiteIsZero : Kind::Grey16, 1);
        }
        if (bits == 32 && key.photometric == 1 && !key.big && fo1) {
            return samplesRoad(Kind::Grey32, 1);
        }
        if (bits == 12 && key.photometric == 1 && !key.big && fo1) {
            road.road = Road::Grey12; // Pillow's I;16 of the values as they are
            road.layout.kind = Kind::Grey16;
            return true;
        }
        reason = kUnknownMode;
        return false;
    }
    if (spp == 1 && grey && format == 2 && key.extras.empty() && fo1 && key.photometric == 1 &&
        (bits == 16 || bits == 32)) {
        // Read as Pillow reads them (their data's damage told first), then refused.
        road.refusalOnceRead = L"signed " + std::to_wstring(bits) +
                               L"-bit integer samples, whose black and white are not defined";
        return samplesRoad(bits == 16 ? Kind::Grey16 : Kind::Grey32, 1);
    }
    if (spp == 1 && grey && format == 3 && key.extras.empty() && fo1) {
        if (bits == 32) {
            return samplesRoad(Kind::Float32, 1);
        }
        if (bits == 64) {
            return samplesRoad(Kind::Float64, 1); // Pillow has no mode for them
        }
        if (bits == 16) {
            road.road = Road::Half;
            road.layout.kind = Kind::Float32;
            return true;
        }
    }
    if (key.photometric == 1 && spp == 2 && bits == 8 && format == 1 && fo1 &&
        extrasAre(key, {2})) {
        return samplesRoad(Kind::GreyAlpha8, 2);
    }
    if (key.photometric == 2 && format == 1 && bits == 8 && spp >= 3) {
        if (spp == 3 && key.extras.empty()) {
            return samplesRoad(Kind::Rgb8, 3);
        }
        if (fo1 && spp == 4 && key.extras.empty()) {
            return samplesRoad(Kind::Rgba8, 4); // no ExtraSamples: alpha all the same
        }
        if (fo1 && key.extras.size() == spp - 3) {
            bool restUnspecified = true;
            for (std::size_t i = 1; i < key.extras.size(); ++i) {
                restUnspecified = restUnspecified && key.extras[i] == 0;
            }
            const std::uint16_t first = key.extras[0];
            if (restUnspecified && first == 0) {
                return samplesRoad(Kind::Rgb8, 3);
            }
            if (restUnspecified && first == 1) {
                return samplesRoad(Kind::Premultiplied8, 4);
            }
            if (restUnspecified && (first == 2 || (first == 999 && spp == 4))) {
                return samplesRoad(Kind::Rgba8, 4);
            }
        }
    }
    if (key.photometric == 2 && format == 1 && bits == 16 && fo1) {
        if (spp == 3 && key.extras.empty()) {
            return samplesRoad(Kind::Rgb16, 3);
        }
        if (spp == 4 && (key.extras.empty() || extrasAre(key, {2}))) {
            return samplesRoad(Kind::Rgba16, 4);
        }
        if (spp == 4 && extrasAre(key, {0})) {
            road.road = Road::HighBytes; // Pillow's RGBX;16 keeps the high bytes
            road.layout.kind = Kind::Rgb8;
            return true;
        }
        if (spp == 4 && extrasAre(key, {1})) {
            road.road = Road::Premultiplied16;
            road.layout.kind = Kind::Rgb16;
            return true;
        }
    }
    if (key.photometric == 3 && format == 1 && spp == 1 && key.extras.empty() &&
        (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
        road.layout.kind = Kind::Palette;
        road.layout.bits = bits;
        road.road = bits == 8 ? Road::Samples : Road::Packed;
        road.keep = 1;
        return true;
    }
    if (key.photometric == 3 && format == 1 && spp == 2 && bits == 8 && fo1 &&
        extrasAre(key, {2})) {
        road.road = Road::PaletteAlpha;
        road.layout.kind = Kind::Rgba8;
        return true;
    }
    if (key.photometric == 5 && format == 1 && fo1 && bits == 8 && spp >= 4 &&
        key.extras.size() == spp - 4) {
        bool unspecified = true;
        for (std::uint16_t e : key.extras) {
            unspecified = unspecified && e == 0;
        }
        if (unspecified) {
            road.road = Road::Cmyk;
            road.layout.kind = Kind::Cmyk8;
            return true;
        }
    }
    if (key.photometric == 5 && format == 1 && fo1 && bits == 16 && spp == 4 &&
        key.extras.empty()) {
        road.road = Road::Cmyk16;
        road.layout.kind = Kind::Rgb16;
        return true;
    }
    if (key.photometric == 8 && format == 1 && fo1 && bits == 8 && spp == 3 && key.extras.empty()) {
        road.road = Road::Lab;
        road.layout.kind = Kind::Rgb8;
        return true;
    }
    if (key.photometric == 6 && format == 1 && fo1 && bits == 8 && spp == 3 && key.extras.empty()) {
        road.layout.kind = Kind::Rgb8;
        if (key.compression == COMPRESSION_JPEG && key.planar == PLANARCONFIG_CONTIG) {
            road.jpegRgb = true;
            return samplesRoad(Kind::Rgb8, 3);
        }
        road.road = Road::Rgba;
        return true;
    }
    reason = kUnknownMode;
    return false;
}

// The Python converter's refusals of samples Pillow reads only in part, for those this
// reader does not convert either (a layout of their kind it has no road for).
std::wstring samplesRefusal(const facts::PageFacts& page, const IfdFacts& ifd) {
    const std::uint32_t samples = firstOf(ifd, 277, 1);
    const TagValues* extraTag = tagOf(ifd, 338);
    const std::uint32_t extras = extraTag != nullptr ? extraTag->count : 0;
    if (page.bitsPerSample == 16 && page.sampleFormat == 3 && samples != 1) {
        return L"16-bit floating-point samples, which not every Pillow reads (9.x does not)";
    }
    if (page.bitsPerSample == 16 && page.photometric == 5 &&
        !(samples == 4 && extras == 0 && page.sampleFormat == 1)) {
        return L"16-bit CMYK samples, which Pillow reads only at 8 bits";
    }
    if (page.bitsPerSample == 16 && page.extraSamples == 1 &&
        !(page.photometric == 2 && samples == 4 && extras == 1 && page.sampleFormat == 1)) {
        return L"16-bit associated (premultiplied) alpha, which Pillow reads only at 8 bits";
    }
    return L"";
}

// Pillow's own ways with layouts its readers take apart (PageRoad's flags and refusals):
// its raw decoder (no compression) for fill order 2 and planes; its libtiff reader for
// big-endian floats and planes.
void pillowWays(const PillowKey& key, PageRoad& road) {
    using samples::Kind;
    const Kind kind = road.layout.kind;
    const bool planes = key.planar == PLANARCONFIG_SEPARATE;
    road.labAsStored = planes && road.road == Road::Lab;
    if (key.compression == COMPRESSION_NONE) {
        // Its raw modes of reversed bits lack some; a plane is read in the raw mode's
        // letter of its sample (L of L;I: no inversion), and some letters are no raw mode.
        const wchar_t* unknown = L"unknown raw mode for given image mode";
        if (key.fillOrder == 2 &&
            ((kind == Kind::Grey8 && road.invert) || (kind == Kind::Palette && key.bits < 8))) {
            road.refusal = unknown;
        }
        if (planes && key.samples == 1 && (kind == Kind::Grey8 || kind == Kind::Bilevel)) {
            road.invert = false;
        }
        if (planes && key.samples == 1 &&
            (kind == Kind::Grey16 || kind == Kind::Grey16WhiteIsZero)) {
            road.refusal = unknown;
        }
        if (planes && key.samples > 1 &&
            (kind == Kind::GreyAlpha8 || road.road == Road::PaletteAlpha ||
             kind == Kind::Premultiplied8 || (kind == Kind::Rgba8 && key.samples > 4) ||
             (road.road == Road::Cmyk && key.samples > 4))) {
            road.refusal = unknown;
        }
        return;
    }
    // libtiff gives this machine's order; Pillow reads big-endian floats as stored.
    road.swap32 = key.big && kind == Kind::Float32 && road.road == Road::Samples;
    if (!planes || key.samples == 1) {
        return;
    }
    // Planes: each copied into its byte of a four-byte pixel, R, G, B, A (so that the
    // alpha of grey or a palette, kept in the fourth, is never read); 16 bits by their high
    // byte; RGBA of unspecified or associated alpha unpremultiplied after.
    if (key.bits != 8 && key.bits != 16) {
        road.refusal = kDamaged;
    }
    road.zeroAlpha = kind == Kind::GreyAlpha8 || road.road == Road::PaletteAlpha;
    road.high16 = key.bits == 16 && road.road == Road::Samples;
    road.rgbaPlanes = road.road == Road::Samples && road.keep == 4 &&
                      (kind == Kind::Rgba8 || kind == Kind::Premultiplied8 || kind == Kind::Rgba16);
}

// Whether Pillow unpremultiplies RGBA planes: libtiff's first ExtraSamples (which names a
// sample left over unspecified) unspecified or associated alpha.
bool unpremultipliedPlanes(TIFF* tiff) {
    std::uint16_t count = 0;
    std::uint16_t* values = nullptr;
    return TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &count, &values) == 1 && count >= 1 &&
           values != nullptr && (values[0] == 0 || values[0] == 1);
}

// The page's key into Pillow's table, from its own tags as Pillow has read them: false for
// a layout no key of the table can match (then kUnknownMode, or Pillow's other words in
// `reason`).
bool keyOf(bool big, const IfdFacts& ifd, PillowKey& key, std::wstring& reason) {
    key.big = big;
    key.compression = firstOf(ifd, 259, 1);
    // Photometric as stored (Pillow takes a missing one as 0); old-style JPEG is YCbCr.
    key.photometric = static_cast<std::int32_t>(firstOf(ifd, 262, 0));
    if (key.compression == COMPRESSION_OJPEG) {
        key.photometric = 6;
    }
    key.fillOrder = firstOf(ifd, 266, 1);
    key.planar = firstOf(ifd, 284, 1);
    const bool jpegColour =
        key.compression == COMPRESSION_OJPEG && (key.photometric == 2 || key.photometric == 6);
    key.samples = firstOf(ifd, 277, jpegColour ? 3 : 1);
    if (key.samples > 6) {
        reason = L"Invalid value for samples per pixel";
        return false;
    }
    // BitsPerSample: one value for every sample, or one for all; more are cut.
    const TagValues* bitsTag = tagOf(ifd, 258);
    std::vector<std::uint32_t> bits =
        bitsTag != nullptr ? bitsTag->values : std::vector<std::uint32_t>{1};
    const std::uint32_t given = bitsTag != nullptr ? bitsTag->count : 1;
    if (key.samples < given) {
        bits.resize(key.samples); // the first 6 are kept, and samples are 6 at most
    } else if (key.samples > given && given == 1) {
        bits.assign(key.samples, bits[0]);
    }
    if (bits.size() != key.samples) {
        reason = L"unknown data organization";
        return false;
    }
    key.bits = bits[0];
    for (std::uint32_t b : bits) {
        if (b != key.bits) {
            reason = kUnknownMode; // no key of the table mixes depths
            return false;
        }
    }
    // SampleFormat: one value per sample, taken as one where all are unsigned.
    std::vector<std::uint32_t> formats{1};
    if (const TagValues* t = tagOf(ifd, 339)) {
        formats = t->values;
    }
    bool allUnsigned = true;
    for (std::uint32_t f : formats) {
        allUnsigned = allUnsigned && f == 1;
    }
    if (formats.size() > 1 && !allUnsigned) {
        reason = kUnknownMode;
        return false;
    }
    key.sampleFormat = formats[0];
    if (const TagValues* t = tagOf(ifd, 338)) {
        if (t->count > 6) {
            reason = kUnknownMode;
            return false;
        }
        key.extras.assign(t->values.begin(), t->values.end());
    }
    return true;
}

// --- libtiff, quiet.

int quietHandler(TIFF*, void* user, const char*, const char*, va_list) {
    if (user != nullptr) {
        *static_cast<bool*>(user) = true; // an error was reported
    }
    return 1; // handled: libtiff's global handler is not called
}
int quietWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// libtiff's process-wide handlers, set to none once: the few messages given without a
// handle (before one exists) are then dropped too. Set once, before any thread's first
// TIFF, and never changed after.
void silenceGlobalHandlers() {
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

// libtiff's reads through the file's window (source.h): with no memory map, each strip and
// each IFD's values cost libtiff a seek and a read, a system call each; through the window,
// a page of small strips takes one read each 64 KiB. Reads as the system's would give them:
// short at the file's end, none past it.
struct TiffFile {
    source::File file;
    std::uint64_t at = 0; // where the next read begins
};

tmsize_t readTiffFile(thandle_t handle, void* into, tmsize_t count) {
    TiffFile& f = *static_cast<TiffFile*>(handle);
    if (count < 0) {
        return -1;
    }
    const std::uint64_t left = f.file.size - std::min(f.at, f.file.size);
    const std::uint64_t got = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), left);
    if (got > 0 && !source::readAt(f.file, f.at, static_cast<std::uint8_t*>(into),
                                   static_cast<std::size_t>(got))) {
        return -1;
    }
    f.at += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t writeTiffFile(thandle_t, void*, tmsize_t) {
    return -1; // read only
}

toff_t seekTiffFile(thandle_t handle, toff_t offset, int whence) {
    TiffFile& f = *static_cast<TiffFile*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? f.at : whence == SEEK_END ? f.file.size : 0;
    const std::uint64_t to = base + offset; // wraps only past 2^64: refused below, as lseek does
    if (to < base || to > static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<toff_t>(-1);
    }
    f.at = to;
    return to;
}

int closeTiffFile(thandle_t) {
    return 0; // the file is closed with the reader's state
}

toff_t tiffFileSize(thandle_t handle) {
    return static_cast<TiffFile*>(handle)->file.size;
}

int noMap(thandle_t, void**, toff_t*) {
    return 0;
}

void noUnmap(thandle_t, void*, toff_t) {}

struct State {
    std::vector<facts::PageFacts> pages;
    std::vector<IfdFacts> ifds;
    std::vector<PageRoad> roads;
    std::vector<PillowKey> keys;
    std::uint64_t fileSize = 0;
    TiffFile io; // libtiff's file, open while `tiff` is
    TIFF* tiff = nullptr;
    // Set by the error handler. Only libtiff's return codes refuse a page, as Pillow's
    // reader takes them: a codec may report damage and still give its strip (LZMA).
    bool failed = false;
};

// --- Pillow's raw reader: an uncompressed page read from the file as Pillow reads it
// (libtiff is not asked: its refusals of a damaged IFD are not Pillow's).

constexpr std::uint64_t kNoTile = ~std::uint64_t{0};

// Every value of an integer tag (SHORT or LONG), read from the file; false when there are
// too many to hold (16 M: a file can claim 4 G).
bool valuesOf(source::File& file, bool little, const TagValues& t,
              std::vector<std::uint64_t>& out) {
    constexpr std::uint32_t kValuesHeld = 1u << 24;
    if (t.count > kValuesHeld) {
        return false;
    }
    const std::size_t size = t.type == 3 ? 2 : 4;
    std::vector<std::uint8_t> bytes(std::size_t{t.count} * size);
    if (!source::readAt(file, t.at, bytes.data(), bytes.size())) {
        return false;
    }
    out.resize(t.count);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = size == 2 ? fieldU16(little, bytes.data() + 2 * i)
                           : fieldU32(little, bytes.data() + 4 * i);
    }
    return true;
}

// Pillow's tiles of an uncompressed page (its strips are tiles as wide as the page): the
// offset Pillow decodes last in each slot (it sorts them: the greatest, of equal ones the
// last given), and each offset given with the rows of its tile.
struct RawTiles {
    std::uint32_t tileWidth = 0, tileLength = 0;
    std::uint64_t across = 0, down = 0, layers = 1;
    std::uint64_t pixelBits = 0;      // a pixel's bits in a plane, as Pillow's raw mode reads it
    std::uint64_t rowBytes = 0;       // a tile row's bytes
    std::vector<std::uint64_t> slots; // by layer, tile row and column: the offset, or kNoTile
    std::vector<std::pair<std::uint64_t, std::uint64_t>> given; // offset, rows
};

// The page's tiles as Pillow lays them out: empty, or the refusal.
std::wstring rawTilesOf(source::File& file, bool little, const IfdFacts& ifd, const PillowKey& key,
                        const PageRoad& road, std::uint32_t width, std::uint32_t height,
                        RawTiles& t) {
    const TagValues* strips = tagOf(ifd, 273);
    const TagValues* offsets = strips != nullptr ? strips : tagOf(ifd, 324);
    t.tileWidth = strips != nullptr ? width : firstOf(ifd, 322, 0);
    t.tileLength = strips != nullptr ? firstOf(ifd, 278, height) : firstOf(ifd, 323, 0);
    const bool planes = key.planar == PLANARCONFIG_SEPARATE && key.samples > 1;
    if (offsets == nullptr || t.tileWidth == 0 || t.tileLength == 0 || (planes && key.bits != 8)) {
        return kDamaged; // (16-bit planes Pillow reads by their first byte)
    }
    t.layers = planes ? key.samples : 1;
    // YCbCr: four bytes a pixel, RGBX; a plane's samples: 8 bits.
    t.pixelBits = road.road == Road::Rgba && !planes ? 32
                  : planes                           ? 8
                                                     : std::uint64_t{key.bits} * key.samples;
    if (strips == nullptr && t.tileWidth * t.pixelBits % 8 != 0) {
        return kDamaged; // tiles that begin inside a byte
    }
    t.rowBytes = (t.tileWidth * t.pixelBits + 7) / 8;
    t.across = (std::uint64_t{width} + t.tileWidth - 1) / t.tileWidth;
    t.down = (std::uint64_t{height} + t.tileLength - 1) / t.tileLength;
    const std::uint64_t perLayer = t.across * t.down, total = perLayer * t.layers;
    std::vector<std::uint64_t> values;
    if (!valuesOf(file, little, *offsets, values)) {
        return memoryRefusal(width, height);
    }
    t.slots.assign(values.size() < total ? values.size() : total, kNoTile);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (planes && k >= total) {
            return kDamaged; // a plane past the samples
        }
        const std::uint64_t slot = k % total; // one plane's tiles come again over it
        if (t.slots[slot] == kNoTile || values[k] >= t.slots[slot]) {
            t.slots[slot] = values[k];
        }
        const std::uint64_t top = slot % perLayer / t.across * t.tileLength;
        t.given.emplace_back(values[k], height - top < t.tileLength ? height - top : t.tileLength);
    }
    return L"";
}

// Row `y` of plane `plane` as Pillow's raw reader takes it, into `out` (a row of the plane,
// bits most significant first, samples in this machine's order): false if the file can't
// be read there.
bool rawRow(source::File& file, const RawTiles& t, const PillowKey& key, std::uint32_t width,
            std::uint32_t y, std::uint32_t plane, std::uint8_t* out) {
    const std::uint64_t tileRow = y / t.tileLength, within = y % t.tileLength;
    std::uint64_t rowBytes = 0;
    for (std::uint64_t column = 0; column < t.across; ++column) {
        const std::uint64_t slot = (plane * t.down + tileRow) * t.across + column;
        const std::uint64_t x = column * t.tileWidth;
        const std::uint64_t pixels = width - x < t.tileWidth ? width - x : t.tileWidth;
        const std::uint64_t bytes = (pixels * t.pixelBits + 7) / 8;
        std::uint8_t* into = out + x * t.pixelBits / 8;
        if (slot >= t.slots.size() || t.slots[slot] == kNoTile) {
            std::memset(into, 0, bytes); // a tile not given: black, as Pillow leaves it
        } else if (!source::readAt(file, t.slots[slot] + within * t.rowBytes, into, bytes)) {
            return false;
        }
        rowBytes = x * t.pixelBits / 8 + bytes;
    }
    if (key.fillOrder == 2) {
        for (std::uint64_t i = 0; i < rowBytes; ++i) {
            std::uint8_t b = out[i];
            b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
            b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
            out[i] = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
        }
    }
    const std::uint64_t sample = key.bits / 8;
    // The file's order against this machine's: a big-endian file on a little-endian
    // machine or a little-endian one on a big-endian machine (s390x) is reversed.
    const bool machineBig = std::endian::native == std::endian::big;
    if (key.big != machineBig && (key.bits == 16 || key.bits == 32 || key.bits == 64)) {
        for (std::uint64_t i = 0; i + sample <= rowBytes; i += sample) {
            std::reverse(out + i, out + i + sample); // to this machine's order
        }
    }
    return true;
}

// --- Decoding one page.

// The rows of a page as libtiff gives them: a chunk of rows (a strip, a row of tiles, or a
// scanline) in the stored layout, planes one after another.
struct Chunks {
    TIFF* tiff = nullptr;
    // Or an uncompressed page, read a row at a time as Pillow reads it:
    source::File* file = nullptr;
    const RawTiles* raw = nullptr;
    const PillowKey* key = nullptr;
    std::uint32_t width = 0, height = 0;
    std::uint32_t planes = 1;        // 1 contiguous, else SamplesPerPixel
    std::uint64_t planeRowBytes = 0; // one row of one plane (all samples when contiguous)
    std::uint32_t chunkRows = 1;     // rows a chunk: RowsPerStrip, TileLength or 1
    bool tiled = false, scanlines = false;
    std::uint32_t tileWidth = 0;
    std::uint64_t tileRowBytes = 0; // a tile's row in one plane
    std::uint32_t pixelBits = 0;    // a pixel's bits in one plane
    std::uint8_t* chunk = nullptr;  // chunkRows rows of each plane
    std::uint8_t* tile = nullptr;
    std::uint32_t first = 0xFFFFFFFF; // the chunk's first row, or none
    std::uint32_t rows = 0;           // rows in it
};

void freeChunks(Chunks& c) {
    std::free(c.chunk);
    std::free(c.tile);
    c.chunk = c.tile = nullptr;
}

// A chunk past this many bytes is read a scanline at a time where it can be (strips of
// samples together), else refused for memory: a file can't make this reader hold more.
constexpr std::uint64_t kChunkLimit = std::uint64_t{256} << 20;

// The page's chunks laid out and their buffers had: empty, or the refusal (kDamaged for
// tiles libtiff lays out otherwise, the memory refusal past kChunkLimit or malloc's end).
std::wstring setUpChunks(TIFF* tiff, std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                         std::uint32_t spp, bool separate, Chunks& c) {
    const std::wstring memory = memoryRefusal(width, height);
    c.tiff = tiff;
    c.width = width;
    c.height = height;
    c.planes = separate ? spp : 1;
    c.pixelBits = bits * (separate ? 1 : spp);
    const std::uint64_t rowSamples = std::uint64_t{width} * (separate ? 1 : spp);
    c.planeRowBytes = (rowSamples * bits + 7) / 8; // exact: 64 bits
    c.tiled = TIFFIsTiled(tiff) != 0;
    if (c.tiled) {
        std::uint32_t tw = 0, tl = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tl);
        if (tw == 0 || tl == 0 || tw % 16 != 0) {
            return kDamaged; // tiles are 16 pixels wide or more, by 16
        }
        c.tileWidth = tw;
        c.chunkRows = tl;
        c.tileRowBytes = (std::uint64_t{tw} * (separate ? 1 : spp) * bits + 7) / 8;
        const std::uint64_t tileBytes = c.tileRowBytes * tl;
        if (tileBytes < static_cast<std::uint64_t>(TIFFTileSize64(tiff))) {
            return kDamaged; // libtiff's tile is not the one its fields give
        }
        c.tile = static_cast<std::uint8_t*>(
            tileBytes <= kChunkLimit ? std::calloc(tileBytes == 0 ? 1 : tileBytes, 1) : nullptr);
        if (c.tile == nullptr) {
            return memory;
        }
    } else {
        std::uint32_t rps = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rps);
        c.chunkRows = rps == 0 || rps > height ? height : rps;
        if (c.chunkRows == 0) {
            c.chunkRows = 1;
        }
    }
    std::uint64_t chunkBytes = c.planeRowBytes * c.chunkRows * c.planes;
    if (chunkBytes > kChunkLimit && !c.tiled && !separate) {
        c.scanlines = true; // one strip too large to hold: a row at a time
        c.chunkRows = 1;
        chunkBytes = c.planeRowBytes;
    }
    // A scanline as libtiff counts it, should it count more than these fields give.
    if (c.scanlines && static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) > chunkBytes) {
        chunkBytes = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff));
    }
    // (A strip is read for the bytes of its rows alone: libtiff writes no more.)
    c.chunk = static_cast<std::uint8_t*>(
        chunkBytes <= kChunkLimit ? std::calloc(chunkBytes == 0 ? 1 : chunkBytes, 1) : nullptr);
    return c.chunk != nullptr ? L"" : memory;
}

// An uncompressed page's chunks: a row of each plane, from Pillow's tiles.
std::wstring setUpRawChunks(source::File& file, const RawTiles& raw, const PillowKey& key,
                            std::uint32_t width, std::uint32_t height, Chunks& c) {
    c.file = &file;
    c.raw = &raw;
    c.key = &key;
    c.width = width;
    c.height = height;
    c.planes = static_cast<std::uint32_t>(raw.layers);
    c.planeRowBytes = (std::uint64_t{width} * raw.pixelBits + 7) / 8; // exact: 64 bits
    c.chunkRows = 1;
    const std::uint64_t bytes = c.planeRowBytes * c.planes;
    c.chunk =
        static_cast<std::uint8_t*>(bytes <= kChunkLimit ? std::calloc(bytes + 1, 1) : nullptr);
    return c.chunk != nullptr ? L"" : memoryRefusal(width, height);
}

// The chunk holding row `y` decoded; false for damaged data.
bool loadChunk(Chunks& c, std::uint32_t y) {
    if (c.first != 0xFFFFFFFF && y >= c.first && y < c.first + c.rows) {
        return true;
    }
    const std::uint32_t first = y / c.chunkRows * c.chunkRows;
    const std::uint32_t rows = c.height - first < c.chunkRows ? c.height - first : c.chunkRows;
    const std::uint64_t planeBytes = c.planeRowBytes * c.chunkRows;
    c.first = 0xFFFFFFFF;
    if (c.raw != nullptr) {
        for (std::uint32_t p = 0; p < c.planes; ++p) {
            if (!rawRow(*c.file, *c.raw, *c.key, c.width, y, p, c.chunk + p * planeBytes)) {
                return false;
            }
        }
    } else if (c.scanlines) {
        if (TIFFReadScanline(c.tiff, c.chunk, y, 0) < 0) {
            return false;
        }
    } else if (!c.tiled) {
        for (std::uint32_t p = 0; p < c.planes; ++p) {
            const tstrip_t strip = TIFFComputeStrip(c.tiff, first, static_cast<tsample_t>(p));
            const tmsize_t want = static_cast<tmsize_t>(c.planeRowBytes * rows);
            const tmsize_t got =
                TIFFReadEncodedStrip(c.tiff, strip, c.chunk + p * planeBytes, want);
            if (got < want) {
                return false;
            }
        }
    } else {
        for (std::uint32_t p = 0; p < c.planes; ++p) {
            for (std::uint32_t x = 0; x < c.width; x += c.tileWidth) {
                if (TIFFReadTile(c.tiff, c.tile, x, first, 0, static_cast<tsample_t>(p)) < 0) {
                    return false;
                }
                // Tiles are 16 pixels wide or more, by 16: each begins on a byte.
                const std::uint64_t at = std::uint64_t{x} * c.pixelBits / 8;
                const std::uint64_t left = c.planeRowBytes - at;
                const std::uint64_t count = left < c.tileRowBytes ? left : c.tileRowBytes;
                for (std::uint32_t r = 0; r < rows; ++r) {
                    std::memcpy(c.chunk + p * planeBytes + r * c.planeRowBytes + at,
                                c.tile + r * c.tileRowBytes, count);
                }
            }
        }
    }
    c.first = first;
    c.rows = c.scanlines ? 1 : rows;
    return true;
}

// Sample `s` of row `y`'s pixels: their first byte, and the bytes from one pixel's to the
// next. The row's chunk is loaded.
const std::uint8_t* samplePointer(const Chunks& c, std::uint32_t y, std::uint32_t s,
                                  std::uint32_t bytes, std::uint32_t spp, std::size_t& step) {
    const std::uint64_t planeBytes = c.planeRowBytes * c.chunkRows;
    const std::uint8_t* row = c.chunk + (y - c.first) * c.planeRowBytes;
    if (c.planes > 1) {
        step = bytes;
        return row + s * planeBytes;
    }
    step = std::size_t{bytes} * spp;
    return row + std::size_t{s} * bytes;
}

// The first `keep` samples of each pixel of row `y`, `bytes` each, into `out`.
void gatherRow(const Chunks& c, std::uint32_t y, std::uint32_t keep, std::uint32_t bytes,
               std::uint32_t spp, std::uint8_t* out) {
    if (c.planes == 1 && keep == spp) {
        std::memcpy(out, c.chunk + (y - c.first) * c.planeRowBytes,
                    std::size_t{c.width} * spp * bytes);
        return;
    }
    for (std::uint32_t s = 0; s < keep; ++s) {
        std::size_t step = 0;
        const std::uint8_t* in = samplePointer(c, y, s, bytes, spp, step);
        std::uint8_t* o = out + std::size_t{s} * bytes;
        const std::size_t outStep = std::size_t{keep} * bytes;
        for (std::uint32_t x = 0; x < c.width; ++x, in += step, o += outStep) {
            std::memcpy(o, in, bytes);
        }
    }
}

// A 16-bit float as a single one: exact (every half is a single).
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FFu, bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13); // infinity, NaN
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: normalised, one exponent step for each shift.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
    } else {
        bits = sign;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store16(std::uint8_t* p, std::uint32_t v) {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}

// A CMYK profile's transform into sRGB (colour.h), or none when the page has no profile
// or Little CMS can't use it (then the formula).
bool cmykTransform(const std::vector<std::uint8_t>& icc, bool sixteen, colour::ToSrgb& made) {
    return !icc.empty() &&
           colour::makeCmykToSrgb(icc.data(), icc.size(),
                                  sixteen ? colour::Input::Cmyk16 : colour::Input::Cmyk8, made);
}

// The ink at 16 bits as RGB: (65535 - ink)(65535 - K) / 65535, rounded (exact: 64 bits).
std::uint32_t ink16ToRgb(std::uint32_t ink, std::uint32_t key) {
    const std::uint64_t t = std::uint64_t{65535 - ink} * (65535 - key);
    return static_cast<std::uint32_t>((t + 32767) / 65535);
}

// One row of the page, from its chunk, into `out` in the band's kind.
void convertRow(const PageRoad& road, const Chunks& c, std::uint32_t y, std::uint32_t bits,
                std::uint32_t spp, const colour::ToSrgb& transform, std::uint8_t* scratch,
                std::uint8_t* out) {
    const std::uint32_t width = c.width;
    switch (road.road) {
    case Road::Packed: {
        const std::size_t bytes = static_cast<std::size_t>(c.planeRowBytes);
        std::memcpy(out, c.chunk + (y - c.first) * c.planeRowBytes, bytes);
        if (road.invert) {
            for (std::size_t i = 0; i < bytes; ++i) {
                out[i] = static_cast<std::uint8_t>(~out[i]);
            }
        }
        break;
    }
    case Road::Samples: {
        const std::uint32_t bytes = bits / 8;
        gatherRow(c, y, road.keep, bytes, spp, out);
        if (road.invert) {
            for (std::uint32_t x = 0; x < width; ++x) {
                out[x] = static_cast<std::uint8_t>(255 - out[x]);
            }
        }
        break;
    }
    case Road::Half: {
        gatherRow(c, y, 1, 2, spp, scratch);
        for (std::uint32_t x = 0; x < width; ++x) {
            const float f = halfToFloat(load16(scratch + 2 * std::size_t{x}));
            std::memcpy(out + 4 * std::size_t{x}, &f, 4);
        }
        break;
    }
    case Road::HighBytes: {
        gatherRow(c, y, 3, 2, spp, scratch);
        for (std::size_t i = 0; i < std::size_t{width} * 3; ++i) {
            out[i] = static_cast<std::uint8_t>(load16(scratch + 2 * i) >> 8);
        }
        break;
    }
    case Road::Premultiplied16: {
        gatherRow(c, y, 4, 2, spp, scratch);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = scratch + 8 * std::size_t{x};
            const std::uint32_t clear = 65535 - load16(p + 6); // the white shown through
            for (int i = 0; i < 3; ++i) {
                const std::uint32_t v = load16(p + 2 * i) + clear;
                store16(out + 6 * std::size_t{x} + 2 * i, v > 65535 ? 65535 : v);
            }
        }
        break;
    }
    case Road::PaletteAlpha:
        gatherRow(c, y, 2, 1, spp, scratch); // looked up by the caller, which holds the palette
        break;
    case Road::Cmyk: {
        if (transform.transform == nullptr) {
            gatherRow(c, y, 4, 1, spp, out);
            break;
        }
        gatherRow(c, y, 4, 1, spp, scratch);
        colour::toRgb(transform, scratch, out, width);
        break;
    }
    case Road::Lab: {
        // Pillow's LAB keeps a and b offset by 128 (Little CMS's 8-bit Lab).
        gatherRow(c, y, 3, 1, spp, scratch);
        for (std::size_t i = 0; !road.labAsStored && i < std::size_t{width}; ++i) {
            scratch[3 * i + 1] ^= 0x80;
            scratch[3 * i + 2] ^= 0x80;
        }
        colour::toRgb(transform, scratch, out, width);
        break;
    }
    case Road::Cmyk16: {
        gatherRow(c, y, 4, 2, spp, scratch);
        if (transform.transform != nullptr) {
            colour::toRgb(transform, scratch, out, width);
            break;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = scratch + 8 * std::size_t{x};
            const std::uint32_t k = load16(p + 6);
            for (int i = 0; i < 3; ++i) {
                store16(out + 6 * std::size_t{x} + 2 * i, ink16ToRgb(load16(p + 2 * i), k));
            }
        }
        break;
    }
    case Road::Rgba:
        break; // read through libtiff's RGBA interface instead
    case Road::Grey12: {
        const std::uint8_t* in = c.chunk + (y - c.first) * c.planeRowBytes;
        for (std::uint32_t x = 0; x < width; ++x, ++in) {
            // Two values in three bytes, the first from the high bits.
            const std::uint32_t v = x % 2 == 0 ? (std::uint32_t{in[0]} << 4) | (in[1] >> 4)
                                               : (std::uint32_t{in[0] & 0x0Fu} << 8) | in[1];
            store16(out + 2 * std::size_t{x}, v);
            in += x % 2; // the second value ends its three bytes
        }
        break;
    }
    }
}

// Pillow's RGBa raw mode: each colour divided by alpha, cut to 255 (none at alpha 0).
void unpremultiplyRow(std::uint8_t* p, std::uint32_t width) {
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
        const std::uint32_t a = p[3];
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t v = a == 0 ? 0 : p[i] * 255u / a;
            p[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        }
    }
}

// The row as Pillow's readers leave it where they read it their own way (PageRoad).
void pillowQuirks(const PageRoad& road, std::uint32_t width, std::uint8_t* out) {
    const std::size_t samples = std::size_t{width} * road.keep;
    if (road.swap32) {
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint8_t* p = out + 4 * i;
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
    }
    if (road.zeroAlpha) {
        for (std::uint32_t x = 0; x < width; ++x) {
            out[2 * std::size_t{x} + 1] = 0;
        }
    }
    if (road.high16) {
        // The high bytes, unpremultiplied where RGBA is, then as 16 bits again.
        std::vector<std::uint8_t> high(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            high[i] = static_cast<std::uint8_t>(load16(out + 2 * i) >> 8);
        }
        if (road.unpremultiply && road.keep == 4) {
            unpremultiplyRow(high.data(), width);
        }
        for (std::size_t i = 0; i < samples; ++i) {
            store16(out + 2 * i, high[i] * 257u);
        }
    } else if (road.unpremultiply && road.keep == 4) {
        unpremultiplyRow(out, width);
    }
}

// The page's palette (ColorMap, 16 bits an entry, as Pillow keeps it: the high bytes).
// The page's palette as Pillow keeps it: ColorMap's values (all reds, then greens, then
// blues, a third of them each) by their high bytes; 256 entries, those past it black.
// False when the tag can't be read.
bool readPalette(source::File& file, bool little, const IfdFacts& ifd, std::uint32_t& entries,
                 std::vector<std::uint8_t>& rgb) {
    const TagValues* map = tagOf(ifd, 320);
    std::vector<std::uint64_t> values;
    if (map == nullptr || !valuesOf(file, little, *map, values)) {
        return false;
    }
    const std::size_t third = values.size() / 3;
    entries = static_cast<std::uint32_t>(third < 256 ? third : 256);
    rgb.assign(3 * 256, 0);
    for (std::size_t i = 0; i < entries; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            rgb[3 * i + c] = static_cast<std::uint8_t>(values[c * third + i] >> 8 & 0xFF);
        }
    }
    return true;
}

// The page through libtiff's RGBA interface, a band at a time, as RGB.
bool decodeRgba(State& state, std::uint32_t width, std::uint32_t height, Page& page,
                std::wstring& reason, Stopped stopped) {
    char message[1024] = "";
    TIFFRGBAImage image;
    if (TIFFRGBAImageOK(state.tiff, message) == 0 ||
        TIFFRGBAImageBegin(&image, state.tiff, 0, message) == 0) {
        reason = kDamaged;
        return false;
    }
    image.req_orientation = ORIENTATION_TOPLEFT;
    const std::uint32_t rows = bandRows(width, height);
    samples::Layout layout;
    layout.kind = samples::Kind::Rgb8;
    auto* raster = static_cast<std::uint32_t*>(std::calloc(std::size_t{width} * rows + 1, 4));
    auto* band = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * rows * 3 + 3));
    bool ok = raster != nullptr && band != nullptr;
    if (!ok) {
        reason = memoryRefusal(width, height);
    }
    for (std::uint32_t top = 0; ok && top < height; top += rows) {
        if (stopped()) {
            reason.clear();
            ok = false;
            break;
        }
        const std::uint32_t count = height - top < rows ? height - top : rows;
        image.row_offset = static_cast<int>(top);
        image.col_offset = 0;
        if (TIFFRGBAImageGet(&image, raster, width, count) == 0) {
            reason = kDamaged;
            ok = false;
            break;
        }
        for (std::size_t i = 0; i < std::size_t{width} * count; ++i) {
            band[3 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
            band[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
            band[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
        }
        samples::bandToBits(layout, band, std::size_t{width} * 3, top, count, page.bits);
    }
    TIFFRGBAImageEnd(&image);
    std::free(raster);
    std::free(band);
    return ok;
}

// Uncompressed YCbCr as Pillow's raw reader takes it: rows of four bytes a pixel, read as
// RGBX.
bool decodeRawRgbx(source::File& file, const RawTiles& tiles, const PillowKey& key,
                   std::uint32_t width, std::uint32_t height, Page& page, std::wstring& reason,
                   Stopped stopped) {
    const std::uint32_t rows = bandRows(width, height);
    samples::Layout layout;
    layout.kind = samples::Kind::Rgb8;
    auto* band = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * rows * 3 + 3));
    auto* row = static_cast<std::uint8_t*>(std::malloc(std::size_t{width} * 4 + 4));
    bool ok = band != nullptr && row != nullptr;
    reason = ok ? L"" : memoryRefusal(width, height);
    for (std::uint32_t top = 0; ok && top < height; top += rows) {
        if (stopped()) {
            reason.clear();
            ok = false;
            break;
        }
        const std::uint32_t count = height - top < rows ? height - top : rows;
        for (std::uint32_t r = 0; ok && r < count; ++r) {
            ok = rawRow(file, tiles, key, width, top + r, 0, row);
            for (std::uint32_t x = 0; ok && x < width; ++x) {
                std::memcpy(band + (std::size_t{r} * width + x) * 3, row + 4 * std::size_t{x}, 3);
            }
        }
        if (!ok) {
            reason = kDamaged;
            break;
        }
        samples::bandToBits(layout, band, std::size_t{width} * 3, top, count, page.bits);
    }
    std::free(band);
    std::free(row);
    return ok;
}

// True when the page's rows as libtiff gives them are the band's rows already (one plane,
// every sample kept, nothing inverted or rearranged: convertRow would copy each row as it
// is, pillowQuirks do nothing), so that the rule reads them in the chunk itself, just
// decoded and still in the cache, with no copy between.
bool rowsAsStored(const PageRoad& road, const Chunks& c, std::uint64_t rowBytes, std::uint32_t bits,
                  std::uint32_t spp) {
    const bool copied = road.road == Road::Packed ||
                        (road.road == Road::Samples && road.keep == spp && bits % 8 == 0);
    return copied && c.planes == 1 && !road.invert && !road.swap32 && !road.zeroAlpha &&
           !road.high16 && !road.unpremultiply && rowBytes == c.planeRowBytes;
}

// Bytes a row of scratch takes, for the roads that gather before converting.
std::uint64_t scratchBytes(const PageRoad& road, std::uint32_t width) {
    switch (road.road) {
    case Road::Half:
        return 2ull * width;
    case Road::HighBytes:
        return 6ull * width;
    case Road::Premultiplied16:
    case Road::Cmyk16:
        return 8ull * width;
    case Road::PaletteAlpha:
        return 2ull * width;
    case Road::Cmyk:
        return 8ull * width; // CMYK, then RGBA
    case Road::Lab:
        return 7ull * width; // Lab, then RGBA
    default:
        return 0;
    }
}

// Whether Pillow maps an uncompressed page's one strip into memory (its raw mode its mode,
// and that mode one Pillow maps): the bytes of a row it then takes, else 0.
std::uint64_t mappedRowBytes(const PillowKey& key, const PageRoad& road, std::uint32_t width) {
    using samples::Kind;
    const Kind kind = road.layout.kind;
    const bool contig = key.planar != PLANARCONFIG_SEPARATE || key.samples == 1;
    if (key.fillOrder != 1 || !contig) {
        return 0;
    }
    if (road.road == Road::Cmyk) {
        return key.samples == 4 ? 4ull * width : 0; // CMYK
    }
    if (road.road != Road::Samples) {
        return 0;
    }
    if ((kind == Kind::Grey8 && !road.invert) || kind == Kind::Palette) {
        return width; // L, P
    }
    if (kind == Kind::Grey16 || kind == Kind::Grey16WhiteIsZero) {
        return 2ull * width; // I;16, I;16B
    }
    const bool fourSamples = key.samples == 4;
    if (fourSamples && ((kind == Kind::Rgb8 && key.extras.size() == 1) || (kind == Kind::Rgba8))) {
        return 4ull * width; // RGBX, RGBA
    }
    return 0;
}

// An uncompressed page whose rows run past the file's end, as Pillow's raw reader refuses
// it (it reads each strip or tile from its offset to the end of the file, in the order of
// their offsets): then the refusal, else empty (libtiff then reads it as Pillow does).
std::wstring rawShortfall(const RawTiles& tiles, const PillowKey& key, const PageRoad& road,
                          std::uint32_t width, std::uint32_t height, std::uint64_t size) {
    const std::uint64_t mapped =
        tiles.given.size() == 1 && tiles.layers == 1 ? mappedRowBytes(key, road, width) : 0;
    if (mapped != 0) {
        const std::uint64_t at = tiles.given[0].first;
        if (at <= size && mapped * height > size - at) {
            return L"buffer is not large enough";
        }
    }
    if (!road.refusal.empty()) {
        return road.refusal;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = tiles.given;
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, rows] : pieces) {
        const std::uint64_t there = at < size ? size - at : 0;
        if (tiles.rowBytes != 0 && there / tiles.rowBytes < rows) {
            return L"image file is truncated (" + std::to_wstring(there % tiles.rowBytes) +
                   L" bytes not processed)";
        }
    }
    return L"";
}

// The page's samples decoded band by band into its bits: libtiff's, or Pillow's raw
// reader's for an uncompressed page. `file` is the picture, open.
bool decodeStored(State& state, std::uint32_t index, source::File& file, Page& page,
                  std::wstring& reason, Stopped stopped) {
    const facts::PageFacts& facts = state.pages[index];
    PageRoad& road = state.roads[index];
    const PillowKey& key = state.keys[index];
    const bool little = !key.big;
    const bool raw = key.compression == COMPRESSION_NONE;
    const std::uint32_t width = facts.width, height = facts.height;
    RawTiles tiles;
    if (raw) {
        reason = rawTilesOf(file, little, state.ifds[index], key, road, width, height, tiles);
        if (reason.empty()) {
            reason = rawShortfall(tiles, key, road, width, height, state.fileSize);
        }
    } else {
        reason = road.refusal;
    }
    if (!reason.empty()) {
        return false;
    }
    if (!raw) {
        if (TIFFSetSubDirectory(state.tiff, state.ifds[index].offset) == 0) {
            reason = kDamaged;
            return false;
        }
        std::uint32_t w = 0, h = 0;
        std::uint16_t bits16 = 1, spp16 = 1, planar = PLANARCONFIG_CONTIG;
        TIFFGetField(state.tiff, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(state.tiff, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(state.tiff, TIFFTAG_BITSPERSAMPLE, &bits16);
        TIFFGetFieldDefaulted(state.tiff, TIFFTAG_SAMPLESPERPIXEL, &spp16);
        TIFFGetFieldDefaulted(state.tiff, TIFFTAG_PLANARCONFIG, &planar);
        if (w != width || h != height || bits16 != key.bits || spp16 != key.samples ||
            (spp16 > 1 && planar != key.planar)) {
            reason = kDamaged; // libtiff reads another layout than the tags Pillow keys by
            return false;
        }
        road.unpremultiply = road.rgbaPlanes && unpremultipliedPlanes(state.tiff);
    }
    if (!allocatePage(page, width, height)) {
        reason = memoryRefusal(width, height);
        return false;
    }
    if (road.jpegRgb) {
        TIFFSetField(state.tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (road.road == Road::Rgba && raw) {
        return decodeRawRgbx(file, tiles, key, width, height, page, reason, stopped);
    }
    if (road.road == Road::Rgba) {
        return decodeRgba(state, width, height, page, reason, stopped);
    }
    const std::uint32_t bits = key.bits, spp = key.samples;
    const bool separate = key.planar == PLANARCONFIG_SEPARATE && spp > 1;
    std::vector<std::uint8_t> palette;
    if (road.layout.kind == samples::Kind::Palette || road.road == Road::PaletteAlpha) {
        std::uint32_t entries = 0;
        if (!readPalette(file, little, state.ifds[index], entries, palette)) {
            reason = kDamaged;
            return false;
        }
        if (road.layout.kind == samples::Kind::Palette) {
            samples::paletteWhites(palette.data(), entries, nullptr, 0, road.layout.whiteEntry);
        }
    }
    colour::ToSrgb transform;
    if (road.road == Road::Cmyk || road.road == Road::Cmyk16) {
        if (cmykTransform(facts.icc, road.road == Road::Cmyk16, transform) &&
            road.road == Road::Cmyk) {
            road.layout.kind = samples::Kind::Rgb8;
        }
    }
    if (road.road == Road::Lab) {
        if (!colour::makeLabToSrgb(transform)) {
            reason = kDamaged;
            return false;
        }
    }
    Chunks chunks;
    const std::uint32_t rows = bandRows(width, height);
    const std::uint64_t rowBytes = samples::rowBytes(road.layout, width);
    const std::uint64_t bandBytes = rowBytes * rows;
    const std::uint64_t scratch = scratchBytes(road, width);
    auto* band =
        static_cast<std::uint8_t*>(bandBytes <= kChunkLimit ? std::malloc(bandBytes + 8) : nullptr);
    auto* extra = static_cast<std::uint8_t*>(std::malloc(scratch + 8));
    reason = band == nullptr || extra == nullptr ? memoryRefusal(width, height)
             : raw ? setUpRawChunks(file, tiles, key, width, height, chunks)
                   : setUpChunks(state.tiff, width, height, bits, spp, separate, chunks);
    bool ok = reason.empty();
    const bool direct = ok && rowsAsStored(road, chunks, rowBytes, bits, spp);
    for (std::uint32_t top = 0; ok && top < height; top += rows) {
        if (stopped()) {
            reason.clear();
            ok = false;
            break;
        }
        const std::uint32_t count = height - top < rows ? height - top : rows;
        if (direct) {
            // Each chunk's rows within the band, by the rule where libtiff decoded them.
            for (std::uint32_t y = top; y < top + count;) {
                if (!loadChunk(chunks, y)) {
                    reason = kDamaged;
                    ok = false;
                    break;
                }
                const std::uint32_t end = std::min(chunks.first + chunks.rows, top + count);
                samples::bandToBits(road.layout, chunks.chunk + (y - chunks.first) * rowBytes,
                                    static_cast<std::size_t>(rowBytes), y, end - y, page.bits);
                y = end;
            }
            continue;
        }
        for (std::uint32_t r = 0; ok && r < count; ++r) {
            const std::uint32_t y = top + r;
            if (!loadChunk(chunks, y)) {
                reason = kDamaged;
                ok = false;
                break;
            }
            std::uint8_t* out = band + r * rowBytes;
            convertRow(road, chunks, y, bits, spp, transform, extra, out);
            if (road.road == Road::Samples) {
                pillowQuirks(road, width, out);
            }
            if (road.road == Road::PaletteAlpha) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    std::memcpy(out + 4 * std::size_t{x}, palette.data() + 3 * extra[2 * x], 3);
                    out[4 * std::size_t{x} + 3] =
                        road.zeroAlpha ? 0 : extra[2 * std::size_t{x} + 1];
                }
            }
        }
        if (ok) {
            samples::bandToBits(road.layout, band, static_cast<std::size_t>(rowBytes), top, count,
                                page.bits);
        }
    }
    colour::freeToSrgb(transform);
    freeChunks(chunks);
    std::free(band);
    std::free(extra);
    if (ok && !road.refusalOnceRead.empty()) {
        reason = road.refusalOnceRead;
        return false;
    }
    return ok;
}
bool decodeTiffPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                    Stopped stopped) {
    State& state = *static_cast<State*>(picture.state);
    const facts::PageFacts& facts = state.pages[index];
    PageRoad& road = state.roads[index];
    page.orientation = facts.orientation;
    page.resolution = facts.resolution;
    state.failed = false;
    std::uint32_t shownWidth = 0, shownHeight = 0;
    rule::shownSize(page.orientation, facts.width, facts.height, shownWidth, shownHeight);
    reason = bmpSizeRefusal(shownWidth, shownHeight);
    if (!reason.empty()) {
        return false;
    }
    if (facts.width == 0 || facts.height == 0) {
        // A later page of no pixels (Pillow opens no such first page): nothing to read.
        reason = road.refusalOnceRead;
        if (!reason.empty() || !allocatePage(page, facts.width, facts.height)) {
            if (reason.empty()) {
                reason = memoryRefusal(facts.width, facts.height);
            }
            return false;
        }
        return true;
    }
    source::File file;
    if (!source::open(picture.path, file)) {
        reason = L"cannot open it";
        return false;
    }
    const bool ok = decodeStored(state, index, file, page, reason, stopped);
    source::close(file);
    return ok;
}

void closeTiff(Picture& picture) {
    auto* state = static_cast<State*>(picture.state);
    if (state != nullptr && state->tiff != nullptr) {
        TIFFClose(state->tiff);
    }
    if (state != nullptr) {
        source::close(state->io.file);
    }
    delete state;
    picture.state = nullptr;
}

const Reader kTiffReader{decodeTiffPage, closeTiff};

// The refusals of the Python converter's check of the chain, in its order: each page's
// own faults, then how the chain ends.
std::wstring chainRefusal(const std::vector<facts::PageFacts>& pages,
                          const std::vector<IfdFacts>& ifds, facts::TiffChain chain) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const facts::PageFacts& page = pages[i];
        const std::wstring number = std::to_wstring(i + 1);
        if (page.tagTwice != 0) {
            return L"its page " + number + L" gives tag " + std::to_wstring(page.tagTwice) +
                   L" twice (a damaged TIFF)";
        }
        const std::wstring samples = samplesRefusal(page, ifds[i]);
        if (!samples.empty()) {
            return samples;
        }
        if (page.stripsNeeded != 0) {
            return L"its page " + number + L" gives " + std::to_wstring(page.strips) + L" of the " +
                   std::to_wstring(page.stripsNeeded) + L" strips its " +
                   std::to_wstring(page.height) + L" rows need (a damaged TIFF)";
        }
    }
    switch (chain) {
    case facts::TiffChain::LoopsBack:
        return L"its chain of pages loops back to a page before (a damaged TIFF)";
    case facts::TiffChain::CutShort:
        return L"its page " + std::to_wstring(pages.size() + 1) +
               L" is past the end of the file (a truncated TIFF?)";
    default:
        return L"";
    }
}

} // namespace

bool openTiff(Picture& picture, std::wstring& reason) {
    silenceGlobalHandlers();
    source::File file;
    if (!source::open(picture.path, file)) {
        reason = L"cannot open it";
        return false;
    }
    auto* state = new State;
    facts::TiffChain chain = facts::TiffChain::Ends;
    std::uint8_t head[8] = {};
    const bool tiff = source::readAt(file, 0, head, 8) &&
                      (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0);
    const bool any = tiff && readAllPages(file, head, state->pages, state->ifds, chain);
    if (!tiff) {
        reason = L"not a picture that Pillow can read";
    } else if (state->ifds.size() != state->pages.size()) {
        reason = state->pages.size() > kPagesHeld ? L"not enough memory" : L"cannot read it";
    } else {
        reason = chainRefusal(state->pages, state->ifds, chain);
        if (reason.empty() && !any) {
            reason = L"not a picture that Pillow can read"; // a first IFD at offset 0
        }
    }
    state->fileSize = file.size;
    source::close(file);
    if (!reason.empty()) {
        delete state;
        return false;
    }
    // Pillow reads a page's entries up to one whose value lies past the file's end, and
    // the chain ends there.
    std::size_t pillowPages = state->pages.size();
    for (std::size_t i = 0; i < state->ifds.size(); ++i) {
        if (state->ifds[i].pillowStops) {
            pillowPages = i + 1;
            break;
        }
    }
    const bool big = head[0] == 'M';
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        delete state;
        reason = L"not enough memory";
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietHandler, &state->failed);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietWarning, nullptr);
    // "r" reading, "m" no memory map (a file cut short under it would end the process),
    // "h" the header alone: each page is its own IFD, reached by its offset; "c" strips
    // as stored (not chopped: the strips Pillow reads). The file by its UTF-16 name on
    // Windows (source::open).
    if (source::open(picture.path, state->io.file)) {
        state->tiff =
            TIFFClientOpenExt(picture.path.c_str(), "rmhc", &state->io, readTiffFile, writeTiffFile,
                              seekTiffFile, closeTiffFile, tiffFileSize, noMap, noUnmap, options);
    }
    TIFFOpenOptionsFree(options);
    if (state->tiff == nullptr) {
        source::close(state->io.file);
        delete state;
        reason = kDamaged;
        return false;
    }
    picture.state = state;
    picture.reader = &kTiffReader;
    // Each page's samples as Pillow's table of modes takes them, before any is decoded.
    state->roads.resize(state->pages.size());
    state->keys.resize(state->pages.size());
    for (std::size_t i = 0; i < pillowPages; ++i) {
        PillowKey& key = state->keys[i];
        const facts::PageFacts& page = state->pages[i];
        const std::uint32_t compression = firstOf(state->ifds[i], 259, 1);
        if (!pillowCompression(compression)) {
            // Pillow's KeyError for the compression, told as a decoder's code.
            reason = i == 0 ? std::wstring(L"not a picture that Pillow can read")
                            : L"its data is damaged: Pillow's decoder failed with error " +
                                  std::to_wstring(compression);
            closeTiff(picture);
            return false;
        }
        if (i == 0 && (page.width == 0 || page.height == 0)) {
            reason = L"not a picture that Pillow can read"; // Pillow opens no empty picture
            closeTiff(picture);
            return false;
        }
        if (tagOf(state->ifds[i], 256) == nullptr || tagOf(state->ifds[i], 257) == nullptr) {
            // Pillow takes the size as int(None).
            reason = L"int() argument must be a string, a bytes-like object or a real number, "
                     L"not 'NoneType'";
            closeTiff(picture);
            return false;
        }
        if (keyOf(big, state->ifds[i], key, reason) && roadOf(key, state->roads[i], reason)) {
            pillowWays(key, state->roads[i]);
            const bool palette = state->roads[i].layout.kind == samples::Kind::Palette ||
                                 state->roads[i].road == Road::PaletteAlpha;
            if (key.compression == COMPRESSION_NONE && tagOf(state->ifds[i], 273) == nullptr &&
                tagOf(state->ifds[i], 324) == nullptr) {
                // Pillow's raw reader needs the strips' or tiles' offsets.
                reason =
                    i == 0 ? L"not a picture that Pillow can read" : L"unknown data organization";
                closeTiff(picture);
                return false;
            }
            if (key.compression == COMPRESSION_NONE && tagOf(state->ifds[i], 273) == nullptr &&
                (tagOf(state->ifds[i], 322) == nullptr || tagOf(state->ifds[i], 323) == nullptr)) {
                // And tiles their size: Pillow adds None to the tile's column.
                reason = i == 0 ? L"not a picture that Pillow can read"
                                : L"unsupported operand type(s) for +: 'int' and 'NoneType'";
                closeTiff(picture);
                return false;
            }
            if (palette && !state->ifds[i].colourMap) {
                // Pillow's KeyError for the tag, told as a decoder's code.
                reason = i == 0 ? L"not a picture that Pillow can read"
                                : L"its data is damaged: Pillow's decoder failed with error 320";
                closeTiff(picture);
                return false;
            }
        } else {

            if (i == 0) {
                reason = L"not a picture that Pillow can read";
            }
            closeTiff(picture);
            return false;
        }
    }
    if (pillowPages < state->pages.size()) {
        reason = L"Pillow finds " + std::to_wstring(pillowPages) + L" of its " +
                 std::to_wstring(state->pages.size()) + L" pages (a damaged TIFF?)";
        closeTiff(picture);
        return false;
    }
    picture.pages = static_cast<std::uint32_t>(state->pages.size());
    return true;
}

} // namespace picture
