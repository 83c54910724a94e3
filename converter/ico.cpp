// ico.cpp - Windows icons on code of ours (their PNG entries through libpng), read as the
// Python converter reads them through Pillow 9.4's IcoImagePlugin.
//
// The file (little-endian): reserved (2, 0), type (2, 1), the entries' count (2), then 16
// bytes an entry: width, height (a byte each, 0 for 256), colours (0 for 8 bits or more),
// reserved, planes (2), bits a pixel (2), the picture's size and offset (4 each). Each
// picture is a PNG, or a DIB (dib.h) of twice the icon's height: its colour rows, then
// the AND mask (a bit a pixel, rows padded to 32 bits, bottom first, 1 transparent) at the
// picture's end; an entry of 32 bits takes its alpha from each pixel's fourth byte instead.
//
// The road, the Python converter's: Pillow opens the icon and decodes its own choice of
// entry (the largest, the deepest, the last of those alike), refusing the icon as that
// entry fails; then, when the entries are of more than one size, the converter shows its
// own choice (the largest, the deepest, the first of those alike: facts::icoShownEntry),
// read again from an icon it makes of that entry alone (its picture at offset 22, nothing
// after it) -- unless Pillow's entry, decoded at a size unlike its directory's, left its
// set of sizes with one. The page is RGBA: the colours, the mask or the fourth bytes as alpha; a
// PNG entry as Pillow decodes a PNG (16-bit colour at its high bytes), its tRNS not looked at
// (Pillow leaves it in the entry's own image).
#include "dib.h"
#include "facts.h"
#include "picture.h"
#include "samples.h"
#include "source.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace picture {
namespace {

struct Entry {
    std::uint8_t raw[16];
    std::uint64_t square = 0; // width x height, a 0 meaning 256
    std::uint32_t depth = 0;  // Pillow's colour depth: the bits, else from the colours, else 256
    std::uint32_t bits = 0;   // the directory's bits a pixel
    std::uint32_t size = 0;   // the picture's bytes
    std::uint32_t offset = 0; // its first byte
};

std::uint32_t u16(const std::uint8_t* p) {
    return p[0] | std::uint32_t{p[1]} << 8;
}

std::uint32_t u32(const std::uint8_t* p) {
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The directory as Pillow reads it: false (Pillow gives the file up) for a directory cut
// short or of no entries.
bool readDirectory(source::File& file, std::vector<Entry>& entries) {
    std::uint8_t head[6];
    if (!source::readAt(file, 0, head, sizeof head)) {
        return false;
    }
    const std::uint32_t count = u16(head + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        Entry entry;
        if (!source::readAt(file, 6 + std::uint64_t{16} * i, entry.raw, 16)) {
            return false;
        }
        const std::uint64_t width = entry.raw[0] == 0 ? 256 : entry.raw[0];
        const std::uint64_t height = entry.raw[1] == 0 ? 256 : entry.raw[1];
        entry.square = width * height;
        entry.bits = u16(entry.raw + 6);
        const std::uint32_t colours = entry.raw[2];
        entry.depth = entry.bits;
        if (entry.depth == 0 && colours > 1) {
            while ((1u << entry.depth) < colours) {
                ++entry.depth; // ceil(log2(colours))
            }
        }
        entry.depth = entry.depth == 0 ? 256 : entry.depth;
        entry.size = u32(entry.raw + 8);
        entry.offset = u32(entry.raw + 12);
        entries.push_back(entry);
    }
    return !entries.empty();
}

// Pillow's entry: sorted by depth, then (stably) by size, reversed: the largest, the
// deepest, the last of those alike.
std::uint32_t pillowsEntry(const std::vector<Entry>& entries) {
    std::uint32_t best = 0;
    for (std::uint32_t i = 1; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const Entry& b = entries[best];
        if (e.square > b.square || (e.square == b.square && e.depth >= b.depth)) {
            best = i;
        }
    }
    return best;
}

// Pillow's entries in its order: sorted by depth, then (stably) by size, reversed.
std::vector<std::uint32_t> pillowsOrder(const std::vector<Entry>& entries) {
    std::vector<std::uint32_t> order(entries.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].depth < entries[b].depth;
    });
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return entries[a].square < entries[b].square;
    });
    std::reverse(order.begin(), order.end());
    return order;
}

struct Dims {
    std::uint32_t width = 0, height = 0; // a directory's, 0 meaning 256
    bool operator==(const Dims&) const = default;
};

Dims dimsOf(const Entry& e) {
    return {e.raw[0] == 0 ? 256u : e.raw[0], e.raw[1] == 0 ? 256u : e.raw[1]};
}

// CPython 3.11's hash of a tuple of two small ints (its xxHash lanes, 64 bits).
std::uint64_t tupleHash(const Dims& d) {
    constexpr std::uint64_t kPrime1 = 11400714785074694791ULL;
    constexpr std::uint64_t kPrime2 = 14029467366897019727ULL;
    constexpr std::uint64_t kPrime5 = 2870177450012600261ULL;
    std::uint64_t acc = kPrime5;
    for (const std::uint64_t lane : {std::uint64_t{d.width}, std::uint64_t{d.height}}) {
        acc += lane * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += 2 ^ (kPrime5 ^ 3527539ULL);
    return acc == UINT64_MAX ? 1546275796 : acc; // -1 is no hash
}

// The icon's sizes as Pillow's set holds them, in its iteration order: a table of 8 slots
// (few sizes never grow it), each size at its hash's slot or, taken, the next of CPython's
// probe sequence; the entries added in Pillow's order. Only a set of two is looked at.
std::vector<Dims> sizesInSetOrder(const std::vector<Entry>& entries) {
    Dims table[8];
    bool used[8] = {};
    std::uint32_t count = 0;
    for (const std::uint32_t index : pillowsOrder(entries)) {
        const Dims d = dimsOf(entries[index]);
        bool present = false;
        for (int i = 0; i < 8; ++i) {
            present = present || (used[i] && table[i] == d);
        }
        if (present || count == 4) {
            continue; // more than two sizes are told apart without their order
        }
        const std::uint64_t hash = tupleHash(d);
        std::uint64_t slot = hash & 7, perturb = hash;
        while (used[slot]) {
            perturb >>= 5;
            slot = (slot * 5 + 1 + perturb) & 7;
        }
        used[slot] = true;
        table[slot] = d;
        ++count;
    }
    std::vector<Dims> order;
    for (int i = 0; i < 8; ++i) {
        if (used[i]) {
            order.push_back(table[i]);
        }
    }
    return order;
}

bool ofManySizes(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        if (e.raw[0] != entries[0].raw[0] || e.raw[1] != entries[0].raw[1]) {
            return true;
        }
    }
    return false;
}

// Where the decoded rows go: RGBA rows (BMP entries) or the PNG's own layout.
struct RowSink {
    void (*row)(void* context, std::uint32_t y, const std::uint8_t* samples,
                const samples::Layout& layout);
    void* context;
};

void discardRow(void*, std::uint32_t, const std::uint8_t*, const samples::Layout&) {}

// --- A BMP entry: its colours made RGBA (Pillow's convert), its mask as alpha (putalpha).

struct BmpEntry {
    const dib::Header* header = nullptr;
    std::uint32_t width = 0, height = 0; // the icon's: half the DIB's rows
    bool alpha32 = false;                // the directory's 32 bits: alpha from fourth bytes
    const std::uint8_t* alpha = nullptr; // 32 bits: width x height alphas, bottom row first
    const std::uint8_t* mask = nullptr;  // else: the AND mask's rows, bottom first
    std::uint64_t maskStride = 0;
    std::uint8_t* rgba = nullptr; // a row
    samples::Layout rgbaLayout;
    RowSink out{nullptr, nullptr};
};

std::uint8_t alphaAt(const BmpEntry& entry, std::uint32_t x, std::uint32_t y) {
    const std::uint64_t stored = entry.height - 1 - y;
    if (entry.alpha32) {
        return entry.alpha[stored * entry.width + x];
    }
    const std::uint8_t byte = entry.mask[stored * entry.maskStride + x / 8];
    return (byte >> (7 - x % 8)) & 1 ? 0 : 255; // "1;I": a set bit is transparent
}

void rgbaRow(void* context, std::uint32_t y, const std::uint8_t* samples,
             const samples::Layout& layout) {
    auto& entry = *static_cast<BmpEntry*>(context);
    const dib::Header& header = *entry.header;
    for (std::uint32_t x = 0; x < entry.width; ++x) {
        std::uint8_t* p = entry.rgba + 4 * std::size_t{x};
        switch (layout.kind) {
        case samples::Kind::Bilevel: {
            const std::uint8_t v = (samples[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
            p[0] = p[1] = p[2] = v;
            break;
        }
        case samples::Kind::Grey8:
            p[0] = p[1] = p[2] = samples[x];
            break;
        case samples::Kind::Palette: {
            // Entries past the palette are Pillow's grey ramp as it converts.
            const std::uint32_t i = rule::packedSample(samples, layout.bits, x);
            const bool entry_ = i < header.entries;
            p[0] = entry_ ? header.rgb[3 * i] : static_cast<std::uint8_t>(i);
            p[1] = entry_ ? header.rgb[3 * i + 1] : static_cast<std::uint8_t>(i);
            p[2] = entry_ ? header.rgb[3 * i + 2] : static_cast<std::uint8_t>(i);
            break;
        }
        case samples::Kind::Rgba8:
            std::memcpy(p, samples + 4 * std::size_t{x}, 3);
            break;
        default: // Rgb8
            std::memcpy(p, samples + 3 * std::size_t{x}, 3);
            break;
        }
        p[3] = alphaAt(entry, x, y);
    }
    entry.out.row(entry.out.context, y, entry.rgba, entry.rgbaLayout);
}

// A block from malloc, freed as it goes (sizes a hostile file chooses: a failure is a
// refusal, never the end of the process).
struct Buffer {
    std::uint8_t* bytes = nullptr;
    bool allocate(std::uint64_t count) {
        bytes = static_cast<std::uint8_t*>(
            count < SIZE_MAX / 2 ? std::malloc(static_cast<std::size_t>(count) + 1) : nullptr);
        return bytes != nullptr;
    }
    ~Buffer() { std::free(bytes); }
};

// Pillow's refusal of an image it can't make, as it surfaces from opening the icon (a
// MemoryError is "not enough memory" there).
std::wstring imageRefusal(std::uint32_t width, std::uint32_t height) {
    std::wstring reason = dib::pillowImageRefusal(width, height);
    return reason.empty() || reason.rfind(L"not enough memory", 0) != 0 ? reason
                                                                        : L"not enough memory";
}

// A BMP entry at `at` in `view` (its directory entry saying it lies at `offset`): its size
// in `width` and `height`, its rows given to `out` unless `sizeOnly`.
bool readBmpEntry(const dib::View& view, std::uint64_t at, const Entry& entry, std::uint64_t offset,
                  bool synthetic, bool sizeOnly, RowSink out, std::uint32_t& width,
                  std::uint32_t& height, std::wstring& reason, Stopped stopped) {
    dib::Header header;
    if (!dib::readHeader(view, at, 0, header, reason)) {
        return false;
    }
    width = header.width;
    height = header.height / 2;
    if (sizeOnly) {
        return true;
    }
    BmpEntry bmp;
    bmp.header = &header;
    bmp.width = width;
    bmp.height = height;
    bmp.alpha32 = entry.bits == 32;
    bmp.rgbaLayout.kind = samples::Kind::Rgba8;
    bmp.out = out;
    Buffer alphaOrMask, row;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (bmp.alpha32) {
        // Every fourth byte of width x height x 4 from the rows' start, mapped as an image.
        const std::uint64_t there = dib::available(view, header.offset, 4 * pixels);
        if (there / 4 < pixels) {
            reason = L"buffer is not large enough";
            return false;
        }
        reason = imageRefusal(width, height);
        if (!reason.empty()) {
            return false;
        }
        // The file holds them all (4 x pixels bytes, checked above).
        if (!alphaOrMask.allocate(4 * pixels)) {
            reason = L"not enough memory";
            return false;
        }
        std::uint8_t* a = alphaOrMask.bytes;
        dib::readAt(view, header.offset, a, static_cast<std::size_t>(4 * pixels));
        for (std::uint64_t i = 0; i < pixels; ++i) {
            a[i] = a[4 * i + 3]; // in place: each byte moves towards the start
        }
        bmp.alpha = a;
    } else {
        // The mask: the entry's last bytes, as its directory entry places them.
        const std::uint64_t padded = (std::uint64_t{width} + 31) / 32 * 32;
        const std::uint64_t total = padded * height / 8;
        const auto maskAt =
            static_cast<std::int64_t>(offset + entry.size) - static_cast<std::int64_t>(total);
        if (maskAt < 0) {
            reason = synthetic ? L"negative seek value " + std::to_wstring(maskAt)
                               : L"Invalid argument"; // a file's seek, as the system says it
            return false;
        }
        reason = imageRefusal(width, height);
        if (!reason.empty()) {
            return false;
        }
        bmp.maskStride = padded / 8;
        const std::uint64_t got = dib::available(view, static_cast<std::uint64_t>(maskAt), total);
        if (height > 0 && got < (std::uint64_t{height} - 1) * bmp.maskStride + (width + 7) / 8) {
            reason = L"not enough image data";
            return false;
        }
        if (!alphaOrMask.allocate(got)) { // what the file has: the rows looked at, at least
            reason = L"not enough memory";
            return false;
        }
        dib::readAt(view, static_cast<std::uint64_t>(maskAt), alphaOrMask.bytes,
                    static_cast<std::size_t>(got));
        bmp.mask = alphaOrMask.bytes;
    }
    // The colours, as Pillow loads them to convert them: no rows is no tile.
    if (height == 0) {
        reason = L"tile cannot extend outside image";
        return false;
    }
    reason = imageRefusal(width, height);
    if (!reason.empty()) {
        return false;
    }
    if (header.tooManyEntries) {
        reason = L"invalid palette size";
        return false;
    }
    if (!row.allocate(4 * std::uint64_t{width})) {
        reason = L"not enough memory";
        return false;
    }
    bmp.rgba = row.bytes;
    return dib::decodeRows(view, header, height, dib::Sink{rgbaRow, &bmp}, reason, stopped);
}

// --- A PNG entry, as Pillow's PNG reader takes it, then decoded through libpng: the whole
// image at once (an icon's is small; its size is the page's, checked before).
//
// Pillow walks the chunks up to the first IDAT, checking each one's CRC (a bad one, a
// chunk name that is no four letters or digits, a file cut within a header: it gives the
// icon up); then it reads IDAT after IDAT, their CRCs unchecked, until a chunk of another
// kind. libpng is given the same: the chunks before IDAT as they are, the run of IDAT
// chunks, and an IEND of ours after them.

struct Segment {
    std::uint64_t at = 0;     // in the view
    std::uint64_t length = 0; // bytes
    bool cut = false;         // an IDAT cut by the file's end: its length told as what is there
};

struct PngStream {
    std::vector<Segment> segments;       // the file's bytes libpng reads, in order
    bool cut = false;                    // the file ends within an IDAT chunk's body
    bool cutAtHeader = false;            // the file ends where a chunk's header would be
    std::uint32_t width = 0, height = 0; // IHDR's
};

bool isChunkName(const std::uint8_t* name) {
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_')) {
            return false;
        }
    }
    return true;
}

std::uint32_t big32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Pillow's walk of the chunks before the pixels; false with its refusal.
bool walkPngChunks(const dib::View& view, std::uint64_t at, PngStream& stream,
                   std::wstring& reason) {
    std::uint64_t position = at + 8;
    stream.segments.push_back({at, 8});
    bool header = false, idat = false;
    std::uint32_t width = 0, height = 0;
    for (;;) {
        std::uint8_t head[8];
        if (!dib::readAt(view, position, head, 8) || !isChunkName(head + 4)) {
            reason = dib::kUnidentified; // struct.error, or "broken PNG file"
            return false;
        }
        const std::uint32_t length = big32(head);
        if (std::memcmp(head + 4, "IDAT", 4) == 0) {
            idat = true;
            break;
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) {
            break;
        }
        const std::uint64_t body = position + 8;
        if (dib::available(view, body, length) < length) {
            reason = L"Truncated File Read";
            return false;
        }
        if (std::memcmp(head + 4, "IHDR", 4) == 0) {
            if (length < 13) {
                reason = L"Truncated IHDR chunk";
                return false;
            }
            std::uint8_t ihdr[13];
            dib::readAt(view, body, ihdr, 13);
            width = stream.width = big32(ihdr);
            height = stream.height = big32(ihdr + 4);
            const std::uint8_t depth = ihdr[8], colour = ihdr[9];
            // The modes Pillow knows; a filter method other than 0 it refuses.
            const bool known =
                (colour == 0 &&
                 (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                (colour == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
            if (ihdr[11] != 0) {
                reason = dib::kUnidentified;
                return false;
            }
            header = known;
        }
        // Its CRC, over the name and the body.
        std::vector<std::uint8_t> bytes(4 + std::size_t{length});
        std::uint8_t crc[4];
        dib::readAt(view, position + 4, bytes.data(), bytes.size());
        if (!dib::readAt(view, body + length, crc, 4) ||
            big32(crc) != facts::pngCrc(bytes.data(), bytes.size())) {
            reason = dib::kUnidentified;
            return false;
        }
        stream.segments.push_back({position, 12 + std::uint64_t{length}});
        position = body + length + 4;
    }
    if (!header || width == 0 || height == 0) {
        reason = dib::kUnidentified; // no mode, or no pixels: no picture
        return false;
    }
    if (!idat) {
        reason = L"cannot load this image";
        return false;
    }
    // The run of IDAT chunks, as Pillow reads them (a CRC may be missing at the file's end).
    for (;;) {
        std::uint8_t head[8];
        if (!dib::readAt(view, position, head, 8)) {
            stream.cutAtHeader = true; // its CRC may be missing too: Pillow never reads it
            break;
        }
        if (std::memcmp(head + 4, "IDAT", 4) != 0) {
            break;
        }
        const std::uint32_t length = big32(head);
        const std::uint64_t there = dib::available(view, position + 8, length);
        stream.segments.push_back({position, 8 + there, there < length});
        if (there < length) {
            stream.cut = true;
            break;
        }
        position += 12 + std::uint64_t{length};
    }
    return true;
}

struct PngRead {
    const dib::View* view;
    const PngStream* stream;
    std::size_t segment;   // the segment being read
    std::uint64_t offset;  // within it
    std::uint32_t crcLeft; // bytes of an IDAT's CRC still to give (from the file, or zeros)
    std::uint32_t endLeft; // bytes of our IEND still to give
    bool ranOut;           // libpng asked for more than there is
    std::jmp_buf jump;
    char message[200];
    std::uint8_t** rows;    // from malloc, freed on every road out
    std::uint32_t rowsRead; // rows png_read_row finished (all passes)
    std::uint32_t total;    // rows to read (all passes)
};

void pngError(png_structp png, png_const_charp message) {
    auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(read->message, sizeof read->message, "%s", message);
    std::longjmp(read->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

const std::uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// libpng's reads from the stream: the segments, each IDAT's CRC after it (zeros where the
// file has none: Pillow never reads it), then our IEND.
void pngData(png_structp png, png_bytep into, png_size_t count) {
    auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
    const auto& segments = read->stream->segments;
    while (count > 0) {
        if (read->crcLeft > 0) {
            *into++ = 0; // libpng is told to take IDAT's CRCs as they come
            --count;
            --read->crcLeft;
            continue;
        }
        if (read->segment < segments.size()) {
            const Segment& s = segments[read->segment];
            const std::uint64_t left = s.length - read->offset;
            const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
            dib::readAt(*read->view, s.at + read->offset, into, n);
            // A cut IDAT's length is what the file has: zlib sees its bytes and no more.
            for (std::uint64_t i = read->offset; s.cut && i < 4 && i < read->offset + n; ++i) {
                into[i - read->offset] = static_cast<std::uint8_t>((s.length - 8) >> (8 * (3 - i)));
            }
            into += n;
            count -= n;
            read->offset += n;
            if (read->offset == s.length) {
                // An IDAT's CRC follows its body (the others' are in their segments).
                std::uint8_t name[4] = {};
                dib::readAt(*read->view, s.at + 4, name, 4);
                read->crcLeft = read->segment > 0 && std::memcmp(name, "IDAT", 4) == 0 ? 4 : 0;
                ++read->segment;
                read->offset = 0;
            }
            continue;
        }
        if (read->endLeft == 0) {
            read->ranOut = true;
            png_error(png, "image file is truncated");
        }
        *into++ = kIend[12 - read->endLeft];
        --read->endLeft;
        --count;
    }
}

struct PngResult {
    std::uint32_t width = 0, height = 0;
    samples::Layout layout;
    std::uint8_t* pixels = nullptr; // from malloc: rows of `stride` bytes
    std::size_t stride = 0;
};

// A libpng error in Pillow's words: its zlib decoder's, or its reader's at the data's end.
std::wstring pillowsPngError(const PngRead& read) {
    const char* m = read.message;
    if (read.stream->cut) {
        return L"image file is truncated"; // Pillow's struct.error past the file's end
    }
    if (read.ranOut || std::strcmp(m, "Not enough image data") == 0) {
        // The file's end where a chunk's header would be: Pillow's struct.error; another
        // chunk after the IDAT run: its reader's end of data.
        return read.ranOut ? L"image file is truncated"
                           : L"image file is truncated (0 bytes not processed)";
    }
    if (std::strstr(m, "filter") != nullptr) {
        return L"unrecognized data stream contents when reading image file";
    }
    if (std::strcmp(m, "not enough memory") == 0) {
        return L"not enough memory";
    }
    return L"broken data stream when reading image file"; // zlib's faults
}

// Decodes the PNG whose chunks walkPngChunks found. No C++ object with a destructor lives
// in this frame (libpng's errors jump out of it; the refusal is made once landed).
bool readPng(const dib::View& view, const PngStream& stream, PngResult& result,
             std::wstring& reason) {
    PngRead read;
    read.view = &view;
    read.stream = &stream;
    read.segment = 0;
    read.offset = 0;
    read.crcLeft = 0;
    read.endLeft = 12;
    read.ranOut = false;
    read.message[0] = '\0';
    read.rows = nullptr;
    read.rowsRead = 0;
    read.total = 0;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, pngError, pngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) {
        png_destroy_read_struct(png != nullptr ? &png : nullptr, nullptr, nullptr);
        reason = L"not enough memory";
        return false;
    }
    if (setjmp(read.jump) != 0) {
        // The last row made and only the stream's end missing: Pillow has its rows.
        // Past the last row (libpng's row count at the height, or its passes all done),
        // where only the stream's end is missing: Pillow has its rows and reads no more.
        const bool pastRows = read.total > 0 && (png_get_current_row_number(png) >= result.height ||
                                                 png_get_current_pass_number(png) >= 7);
        const bool whole = pastRows && read.rowsRead + 1 >= read.total;
        std::free(read.rows);
        if (!whole) {
            std::free(result.pixels);
            result.pixels = nullptr;
        }
        png_destroy_read_struct(&png, &info, nullptr);
        if (!whole) {
            reason = pillowsPngError(read);
        }
        return whole;
    }
    png_set_read_fn(png, &read, pngData);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_benign_errors(png, 1); // what follows the rows is Pillow's to leave unread
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    samples::Layout& layout = result.layout;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int entries = 0;
        png_get_PLTE(png, info, &palette, &entries);
        std::uint8_t rgb[768] = {};
        for (int i = 0; i < entries && i < 256; ++i) {
            rgb[3 * i] = palette[i].red;
            rgb[3 * i + 1] = palette[i].green;
            rgb[3 * i + 2] = palette[i].blue;
        }
        layout.kind = samples::Kind::Palette;
        layout.bits = static_cast<std::uint32_t>(depth);
        samples::paletteWhites(rgb, static_cast<std::uint32_t>(entries), nullptr, 0,
                               layout.whiteEntry); // opaque: Pillow's tRNS stays behind
    } else if (colour == PNG_COLOR_TYPE_GRAY) {
        layout.kind = depth == 16  ? samples::Kind::Grey16
                      : depth == 8 ? samples::Kind::Grey8
                                   : samples::Kind::GreyBits;
        layout.bits = static_cast<std::uint32_t>(depth);
        if (depth == 16) {
            const std::uint16_t one = 1;
            std::uint8_t first;
            std::memcpy(&first, &one, 1);
            if (first == 1) {
                png_set_swap(png); // the machine's order
            }
        }
    } else {
        png_set_strip_16(png); // Pillow 9.4 keeps a colour sample's high byte
        layout.kind = colour == PNG_COLOR_TYPE_RGB          ? samples::Kind::Rgb8
                      : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? samples::Kind::GreyAlpha8
                                                            : samples::Kind::Rgba8;
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    result.stride = png_get_rowbytes(png, info);
    const std::uint64_t bytes = std::uint64_t{result.stride} * result.height;
    result.pixels = static_cast<std::uint8_t*>(
        bytes <= SIZE_MAX / 2 ? std::calloc(static_cast<std::size_t>(bytes) + 1, 1) : nullptr);
    read.rows =
        static_cast<std::uint8_t**>(std::malloc(sizeof(std::uint8_t*) * (result.height + 1)));
    if (result.pixels == nullptr || read.rows == nullptr) {
        png_error(png, "not enough memory");
    }
    for (std::uint32_t y = 0; y < result.height; ++y) {
        read.rows[y] = result.pixels + std::size_t{y} * result.stride;
    }
    read.total = static_cast<std::uint32_t>(passes) * result.height;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < result.height; ++y) {
            png_read_row(png, read.rows[y], nullptr);
            ++read.rowsRead;
        }
    }
    std::free(read.rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// --- An entry, read as Pillow's frame() reads it.

const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct Shown {
    dib::View view;
    std::uint64_t at = 0;     // the picture's first byte in the view
    std::uint64_t offset = 0; // as its directory entry says (22 in the converter's icon)
    bool synthetic = false;   // the converter's icon of one entry (a BytesIO)
    Entry entry;
};

bool readEntry(const Shown& shown, bool sizeOnly, RowSink out, std::uint32_t& width,
               std::uint32_t& height, std::wstring& reason, Stopped stopped) {
    std::uint8_t head[8] = {};
    const bool png =
        dib::readAt(shown.view, shown.at, head, 8) && std::memcmp(head, kPngSignature, 8) == 0;
    if (!png) {
        return readBmpEntry(shown.view, shown.at, shown.entry, shown.offset, shown.synthetic,
                            sizeOnly, out, width, height, reason, stopped);
    }
    PngStream stream;
    if (!walkPngChunks(shown.view, shown.at, stream, reason)) {
        return false;
    }
    PngResult result;
    if (sizeOnly) {
        width = stream.width;
        height = stream.height;
        return true;
    }
    if (!readPng(shown.view, stream, result, reason)) {
        return false;
    }
    width = result.width;
    height = result.height;
    if (!sizeOnly) {
        for (std::uint32_t y = 0; y < height; ++y) {
            out.row(out.context, y, result.pixels + std::size_t{y} * result.stride, result.layout);
        }
        std::free(result.pixels);
    }
    return true;
}

struct IcoState {
    source::File file;
    bool checkPillows = false; // Pillow's own entry decoded first, in the file
    Shown pillows;
    Shown shown;
    // Pillow's sizes once its entry is loaded: a decoded size unlike the directory's takes
    // the place of the set's first size; when two sizes become one, the converter shows
    // Pillow's entry after all.
    std::vector<Dims> sizes; // in the set's order
};

void bitsRow(void* context, std::uint32_t y, const std::uint8_t* samples,
             const samples::Layout& layout) {
    samples::bandToBits(layout, samples, 0, y, 1, static_cast<Page*>(context)->bits);
}

bool decodeIcoPage(Picture& picture, std::uint32_t, Page& page, std::wstring& reason,
                   Stopped stopped) {
    auto& state = *static_cast<IcoState*>(picture.state);
    const RowSink discard{discardRow, nullptr};
    std::uint32_t width = 0, height = 0;
    if (state.checkPillows) {
        if (!readEntry(state.pillows, true, discard, width, height, reason, stopped) ||
            !readEntry(state.pillows, false, discard, width, height, reason, stopped)) {
            return false;
        }
        const Dims decoded{width, height}, listed = dimsOf(state.pillows.entry);
        if (!(decoded == listed) && state.sizes.size() == 2 && state.sizes[0] == listed &&
            state.sizes[1] == decoded) {
            state.shown = state.pillows; // one size left: Pillow's picture stays
        }
    }
    if (!readEntry(state.shown, true, discard, width, height, reason, stopped)) {
        return false;
    }
    reason = bmpSizeRefusal(width, height);
    if (!reason.empty()) {
        // Pillow decodes the entry as it opens the icon: its faults come first.
        std::wstring fault;
        if (!readEntry(state.shown, false, discard, width, height, fault, stopped)) {
            reason = fault;
        }
        return false;
    }
    if (!allocatePage(page, width, height)) {
        freePage(page);
        reason = memoryRefusal(width, height);
        return false;
    }
    return readEntry(state.shown, false, RowSink{bitsRow, &page}, width, height, reason, stopped);
}

void closeIco(Picture& picture) {
    auto* state = static_cast<IcoState*>(picture.state);
    if (state != nullptr) {
        source::close(state->file);
        delete state;
    }
    picture.state = nullptr;
}

const Reader kIcoReader{decodeIcoPage, closeIco};

Shown inFile(source::File& file, const Entry& entry) {
    Shown shown;
    shown.view = dib::wholeFile(file);
    shown.view.mapped = false; // Pillow reads an entry from the open icon, not by name
    shown.at = entry.offset;
    shown.offset = entry.offset;
    shown.entry = entry;
    return shown;
}

} // namespace

bool openIco(Picture& picture, std::wstring& reason) {
    auto* state = new (std::nothrow) IcoState;
    if (state == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    if (!source::open(picture.path, state->file)) {
        delete state;
        reason = L"cannot open it";
        return false;
    }
    std::vector<Entry> entries;
    if (!readDirectory(state->file, entries)) {
        source::close(state->file);
        delete state;
        reason = dib::kUnidentified;
        return false;
    }
    const Entry& pillows = entries[pillowsEntry(entries)];
    state->shown = inFile(state->file, pillows);
    if (ofManySizes(entries)) {
        const std::uint32_t index = facts::icoShownEntry(source::byteSource(state->file));
        const Entry& ours = entries[index < entries.size() ? index : 0];
        if (std::uint64_t{ours.offset} + ours.size <= state->file.size) {
            // The converter's icon of that entry alone: its picture at 22, its end the icon's.
            state->checkPillows = true;
            state->pillows = state->shown;
            state->sizes = sizesInSetOrder(entries);
            Shown& shown = state->shown;
            shown.view = dib::wholeFile(state->file);
            shown.view.mapped = false;
            shown.view.size = 22 + std::uint64_t{ours.size};
            shown.view.origin = 22;
            shown.view.shift = ours.offset;
            shown.at = 22;
            shown.offset = 22;
            shown.synthetic = true;
            shown.entry = ours;
        }
    }
    picture.pages = 1;
    picture.reader = &kIcoReader;
    picture.state = state;
    return true;
}

} // namespace picture
