// bmp.cpp - BMP on code of ours, read exactly as Pillow 9.4's BmpImagePlugin reads it (the
// Python converter's reader): the same headers taken, the same rows, the same refusals.
//
// The file (all fields little-endian):
//   0   "BM", the file's size (4), reserved (4), bfOffBits: the rows' offset (4)
//   14  the info header, its size first (4): 12 (OS/2 1: width, height, planes, bits, 2
//       bytes each), or 40, 64 (OS/2 2), 108, 124: width (4), height (4, negative: the
//       top row first, as Pillow tells it: the top byte 0xFF), planes (2), bits (2),
//       compression (4), the rows' size (4), pixels per metre x, y (4 each), colours used
//       (4), ...; from 52 bytes on, the red, green, blue and alpha masks at 40 to 52.
//   then, for a 40-byte header with bit fields, three masks (4 each); then the palette
//   (B, G, R and a pad byte an entry; B, G, R for OS/2 1), then the rows: bottom row first
//   unless the header says otherwise, each padded to 4 bytes; or RLE8 / RLE4 codes.
// Pillow takes the headers of 12, 40, 64, 108 and 124 bytes, depths 1, 4, 8, 16, 24 and
// 32, compressions none, RLE8, RLE4 and bit fields of a few masks; a palette that is all
// black and white, or a ramp of greys from 0, it reads as mode 1 or L with those raw
// modes, whatever the depth. Every refusal below is Pillow's.
#include "dib.h"

#include "facts.h"
#include "picture.h"
#include "samples.h"
#include "source.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace dib {

View wholeFile(source::File& file) {
    View view;
    view.file = &file;
    view.size = file.size;
    return view;
}

bool readAt(const View& view, std::uint64_t at, std::uint8_t* into, std::size_t count) {
    if (at > view.size || count > view.size - at) {
        return false;
    }
    return source::readAt(*view.file, at + view.shift - view.origin, into, count);
}

std::uint64_t available(const View& view, std::uint64_t at, std::uint64_t count) {
    if (at >= view.size) {
        return 0;
    }
    return view.size - at < count ? view.size - at : count;
}

namespace {

std::uint32_t u16(const std::uint8_t* p) {
    return p[0] | std::uint32_t{p[1]} << 8;
}

std::uint32_t u32(const std::uint8_t* p) {
    return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The bits each raw mode's unpacker takes a pixel.
std::uint32_t rawBits(Raw raw) {
    switch (raw) {
    case Raw::One:
    case Raw::P1:
        return 1;
    case Raw::P4:
        return 4;
    case Raw::L:
    case Raw::P8:
        return 8;
    case Raw::Bgr15:
    case Raw::Bgr16:
        return 16;
    case Raw::Bgr:
        return 24;
    default:
        return 32;
    }
}

// The masks Pillow takes with bit fields (compression 3), and the raw mode of each.
struct Masks {
    std::uint32_t bits, r, g, b, a;
    Raw raw;
};
const Masks kMasks[] = {
    {32, 0xFF0000, 0xFF00, 0xFF, 0, Raw::Bgrx},
    {32, 0xFF000000, 0xFF0000, 0xFF00, 0, Raw::Xbgr},
    {32, 0xFF000000, 0xFF0000, 0xFF00, 0xFF, Raw::Abgr},
    {32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, Raw::Rgba},
    {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, Raw::Bgra},
    {32, 0, 0, 0, 0, Raw::Bgra},
    {24, 0xFF0000, 0xFF00, 0xFF, 0, Raw::Bgr},
    {16, 0xF800, 0x7E0, 0x1F, 0, Raw::Bgr16},
    {16, 0x7C00, 0x3E0, 0x1F, 0, Raw::Bgr15},
};

// Bit fields: the raw mode for the masks, false for a layout Pillow refuses. The alpha
// mask counts at 32 bits only.
bool bitfieldsRaw(std::uint32_t bits, const std::uint32_t mask[4], Raw& raw) {
    for (const Masks& m : kMasks) {
        if (m.bits == bits && m.r == mask[0] && m.g == mask[1] && m.b == mask[2] &&
            (bits != 32 || m.a == mask[3])) {
            raw = m.raw;
            return true;
        }
    }
    return false;
}

// The palette (mode P) or its shortcut to mode 1 or L: all Pillow decides from it.
void takePalette(const std::uint8_t* palette, std::uint64_t bytes, std::uint32_t padding,
                 std::uint64_t colours, Header& header) {
    // Grey when entry i is (i, i, i) for each of the colours (two colours: black, white).
    bool grey = true;
    for (std::uint64_t i = 0; i < colours && grey; ++i) {
        const std::uint8_t value = colours == 2 ? (i == 0 ? 0 : 255) : static_cast<std::uint8_t>(i);
        const std::uint64_t at = i * padding;
        grey = at + 3 <= bytes && palette[at] == value && palette[at + 1] == value &&
               palette[at + 2] == value;
    }
    if (grey) {
        header.mode = colours == 2 ? Mode::One : Mode::L;
        header.raw = colours == 2 ? Raw::One : Raw::L;
        return;
    }
    header.mode = Mode::P;
    // As Pillow puts it in place: bytes * 8 / its bits a whole entry.
    const std::uint64_t entries = bytes / padding;
    if (entries > 256) {
        header.tooManyEntries = true;
        return;
    }
    header.entries = static_cast<std::uint32_t>(entries);
    header.rgb.resize(3 * std::size_t{header.entries});
    for (std::uint32_t i = 0; i < header.entries; ++i) {
        header.rgb[3 * i] = palette[i * padding + 2]; // stored B, G, R
        header.rgb[3 * i + 1] = palette[i * padding + 1];
        header.rgb[3 * i + 2] = palette[i * padding];
    }
}

} // namespace

bool readHeader(const View& view, std::uint64_t at, std::uint64_t dataOffset, Header& header,
                std::wstring& reason) {
    std::uint8_t size[4];
    if (!readAt(view, at, size, 4)) {
        reason = kUnidentified; // Pillow's struct.error: it gives the file up
        return false;
    }
    header.headerSize = u32(size);
    const std::uint64_t rest = header.headerSize >= 4 ? header.headerSize - 4 : 0;
    if (available(view, at + 4, rest) < rest) {
        reason = L"Truncated File Read";
        return false;
    }
    std::uint8_t h[120] = {}; // the header's fields past its size: the 124-byte one at most
    std::uint64_t position = at + 4 + rest;
    std::uint32_t padding = 4;
    std::uint64_t colours = 0;
    bool bitfields = false;
    std::uint32_t mask[4] = {0, 0, 0, 0};
    if (header.headerSize == 12) {
        readAt(view, at + 4, h, 8);
        header.width = u16(h);      // OS/2 1: 16-bit width and height, unsigned
        header.height = u16(h + 2); // planes at 4
        header.bits = u16(h + 6);
        padding = 3; // palette entries of B, G, R
    } else if (header.headerSize == 40 || header.headerSize == 64 || header.headerSize == 108 ||
               header.headerSize == 124) {
        readAt(view, at + 4, h, static_cast<std::size_t>(rest));
        header.topDown = h[7] == 0xFF; // the height's top byte, as Pillow tells a negative one
        header.width = u32(h);
        header.height = header.topDown ? 0u - u32(h + 4) : u32(h + 4); // 2^32 - h
        header.bits = u16(h + 10);                                     // planes at 8, not looked at
        header.compression = u32(h + 12); // then the rows' size, resolution (see facts)
        colours = u32(h + 28);
        if (header.compression == 3) {
            bitfields = true;
            if (rest >= 52) {
                for (int i = 0; i < 4; ++i) {
                    mask[i] = u32(h + 36 + 4 * i); // the header's own masks (OS/2 2's fields)
                }
            } else {
                // A 40-byte header's three masks follow it; the alpha is none.
                std::uint8_t follow[12];
                if (!readAt(view, position, follow, 12)) {
                    reason = kUnidentified;
                    return false;
                }
                for (int i = 0; i < 3; ++i) {
                    mask[i] = u32(follow + 4 * i);
                }
                position += 12;
            }
        }
    } else {
        reason = L"Unsupported BMP header type (" + std::to_wstring(header.headerSize) + L")";
        return false;
    }
    // No colour count: 2^bits (exact: a depth past 63 is refused below anyway).
    if (colours == 0) {
        colours = header.bits < 64 ? std::uint64_t{1} << header.bits : 0;
    }
    std::uint64_t offset = dataOffset;
    if (offset == 14 + std::uint64_t{header.headerSize} && header.bits <= 8) {
        offset += 4 * colours; // Pillow's guess: the palette between, at 4 bytes an entry
    }
    switch (header.bits) {
    case 1:
        header.raw = Raw::P1;
        break;
    case 4:
        header.raw = Raw::P4;
        break;
    case 8:
        header.raw = Raw::P8;
        break;
    case 16:
        header.raw = Raw::Bgr15;
        break;
    case 24:
        header.raw = Raw::Bgr;
        break;
    case 32:
        header.raw = Raw::Bgrx;
        break;
    default:
        reason = L"Unsupported BMP pixel depth (" + std::to_wstring(header.bits) + L")";
        return false;
    }
    header.mode = header.bits <= 8 ? Mode::P : Mode::Rgb;
    if (bitfields) {
        if (!bitfieldsRaw(header.bits, mask, header.raw)) {
            reason = L"Unsupported BMP bitfields layout";
            return false;
        }
        if (header.raw == Raw::Abgr || header.raw == Raw::Rgba || header.raw == Raw::Bgra) {
            header.mode = Mode::Rgba;
        }
    } else if (header.compression == 1 || header.compression == 2) {
        header.rle = true;
        header.rle4 = header.compression == 2;
    } else if (header.compression != 0) {
        reason = L"Unsupported BMP compression (" + std::to_wstring(header.compression) + L")";
        return false;
    }
    if (header.mode == Mode::P) {
        if (colours == 0 || colours > 65536) {
            reason = L"Unsupported BMP Palette size (" + std::to_wstring(colours) + L")";
            return false;
        }
        // Read on from the header (a short read is what there is).
        const std::uint64_t bytes = available(view, position, padding * colours);
        std::vector<std::uint8_t> palette(static_cast<std::size_t>(bytes) + 1);
        readAt(view, position, palette.data(), static_cast<std::size_t>(bytes));
        position += bytes;
        takePalette(palette.data(), bytes, padding, colours, header);
    }
    // Pillow's size check, once the header is read: no pixels, no picture.
    if (header.width == 0 || header.height == 0) {
        reason = kUnidentified;
        return false;
    }
    header.offset = offset != 0 ? offset : position;
    header.stride = ((std::uint64_t{header.width} * header.bits + 31) >> 3) & ~std::uint64_t{3};
    return true;
}

namespace {

// A row of raw samples as the kinds the rule takes: 1, L and P as they are, the others
// unpacked into R, G, B (and A) as Pillow's unpackers do.
void unpackRow(Raw raw, const std::uint8_t* in, std::uint32_t width, std::uint8_t* out) {
    for (std::uint32_t x = 0; x < width; ++x) {
        switch (raw) {
        case Raw::Bgr15: {
            const std::uint32_t v = u16(in + 2 * x);
            out[3 * x] = static_cast<std::uint8_t>(((v >> 10) & 31) * 255 / 31);
            out[3 * x + 1] = static_cast<std::uint8_t>(((v >> 5) & 31) * 255 / 31);
            out[3 * x + 2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
            break;
        }
        case Raw::Bgr16: {
            const std::uint32_t v = u16(in + 2 * x);
            out[3 * x] = static_cast<std::uint8_t>(((v >> 11) & 31) * 255 / 31);
            out[3 * x + 1] = static_cast<std::uint8_t>(((v >> 5) & 63) * 255 / 63);
            out[3 * x + 2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
            break;
        }
        case Raw::Bgr:
        case Raw::Bgrx: {
            const std::uint8_t* p = in + (raw == Raw::Bgr ? 3 : 4) * std::size_t{x};
            out[3 * x] = p[2];
            out[3 * x + 1] = p[1];
            out[3 * x + 2] = p[0];
            break;
        }
        case Raw::Xbgr: {
            const std::uint8_t* p = in + 4 * std::size_t{x};
            out[3 * x] = p[3];
            out[3 * x + 1] = p[2];
            out[3 * x + 2] = p[1];
            break;
        }
        case Raw::Abgr: {
            const std::uint8_t* p = in + 4 * std::size_t{x};
            const std::uint8_t pixel[4] = {p[3], p[2], p[1], p[0]};
            std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            break;
        }
        case Raw::Bgra: {
            const std::uint8_t* p = in + 4 * std::size_t{x};
            const std::uint8_t pixel[4] = {p[2], p[1], p[0], p[3]};
            std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            break;
        }
        default:
            return;
        }
    }
}

bool unpacked(Raw raw) {
    return raw != Raw::One && raw != Raw::L && raw != Raw::P1 && raw != Raw::P4 && raw != Raw::P8 &&
           raw != Raw::Rgba;
}

samples::Layout layoutOf(const Header& header, Raw raw) {
    samples::Layout layout;
    switch (raw) {
    case Raw::One:
        layout.kind = samples::Kind::Bilevel;
        break;
    case Raw::L:
        layout.kind = samples::Kind::Grey8;
        break;
    case Raw::P1:
    case Raw::P4:
    case Raw::P8:
        layout.kind = samples::Kind::Palette;
        layout.bits = rawBits(raw);
        samples::paletteWhites(header.rgb.data(), header.entries, nullptr, 0, layout.whiteEntry);
        break;
    case Raw::Abgr:
    case Raw::Rgba:
    case Raw::Bgra:
        layout.kind = samples::Kind::Rgba8;
        break;
    default:
        layout.kind = samples::Kind::Rgb8;
        break;
    }
    return layout;
}

// "image file is truncated (N bytes not processed)": Pillow's raw decoder takes a row, then
// its padding, then the next row, each once the bytes are there; N is what is left.
std::wstring truncatedRefusal(std::uint64_t there, std::uint64_t rowBytes, std::uint64_t skip,
                              std::uint32_t height) {
    std::uint64_t taken = 0;
    if (there >= rowBytes) {
        std::uint64_t rows = (there - rowBytes) / (rowBytes + skip) + 1;
        rows = rows > height ? height : rows;
        taken = rows * (rowBytes + skip) <= there ? rows * (rowBytes + skip)
                                                  : rows * rowBytes + (rows - 1) * skip;
    }
    return L"image file is truncated (" + std::to_wstring(there - taken) + L" bytes not processed)";
}

// Uncompressed rows, a band at a time: the band's stored rows read at once (a seek a band;
// a bottom-up file is read from its end), each row unpacked and given to the sink.
bool decodeRaw(const View& view, const Header& header, std::uint32_t height, Sink sink,
               std::wstring& reason, picture::Stopped stopped) {
    const std::uint32_t width = header.width;
    const std::uint64_t rowBytes = (std::uint64_t{width} * rawBits(header.raw) + 7) / 8;
    const std::uint64_t stride = header.stride;
    const std::uint64_t there = available(view, header.offset, UINT64_MAX);
    // Pillow maps an 8-bit file of raw mode L, P or RGBA whose rows are all there (rows
    // `stride` apart, however long a row: past the file's end its bytes are zero), and else
    // decodes it, refusing rows longer than the stride.
    const bool mapped =
        (header.raw == Raw::L || header.raw == Raw::P8 || header.raw == Raw::Rgba) &&
        header.offset + std::uint64_t{height} * stride <= view.size;
    if (!mapped) {
        if (there == 0) {
            reason = L"image file is truncated (0 bytes not processed)";
            return false;
        }
        if (rowBytes > stride) {
            reason = L"codec configuration error when reading image file";
            return false;
        }
        if (there < (std::uint64_t{height} - 1) * stride + rowBytes) {
            reason = truncatedRefusal(there, rowBytes, stride - rowBytes, height);
            return false;
        }
    }
    const std::uint32_t band = picture::bandRows(width, height);
    // A band's stored rows, the last of them whole (exact: 64 bits; past the address space
    // there is no such block).
    const std::uint64_t blockBytes = (std::uint64_t{band} - 1) * stride + rowBytes;
    const samples::Layout layout = layoutOf(header, header.raw);
    const std::uint64_t outBytes = samples::rowBytes(layout, width);
    auto* block = static_cast<std::uint8_t*>(
        blockBytes <= SIZE_MAX / 2 ? std::malloc(static_cast<std::size_t>(blockBytes)) : nullptr);
    auto* row = static_cast<std::uint8_t*>(unpacked(header.raw) && outBytes <= SIZE_MAX / 2
                                               ? std::malloc(static_cast<std::size_t>(outBytes))
                                               : nullptr);
    if (block == nullptr || (unpacked(header.raw) && row == nullptr)) {
        std::free(block);
        std::free(row);
        reason = picture::memoryRefusal(width, height);
        return false;
    }
    bool ok = true;
    for (std::uint32_t top = 0; top < height && ok; top += band) {
        if (stopped()) {
            reason.clear();
            ok = false;
            break;
        }
        const std::uint32_t rows = height - top < band ? height - top : band;
        // Stored rows first..first + rows - 1 make image rows top..top + rows - 1.
        const std::uint64_t first = header.topDown ? top : std::uint64_t{height} - top - rows;
        const std::uint64_t start = header.offset + first * stride;
        const std::uint64_t want = (std::uint64_t{rows} - 1) * stride + rowBytes;
        const std::uint64_t got = available(view, start, want);
        std::memset(block + got, 0, static_cast<std::size_t>(want - got));
        if (got > 0 && !readAt(view, start, block, static_cast<std::size_t>(got))) {
            reason = L"image file is truncated (0 bytes not processed)";
            ok = false;
            break;
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint32_t y = top + r;
            const std::uint64_t stored = header.topDown ? y : std::uint64_t{height} - 1 - y;
            const std::uint8_t* in = block + (stored - first) * stride;
            if (row != nullptr) {
                unpackRow(header.raw, in, width, row);
                in = row;
            }
            sink.row(sink.context, y, in, layout);
        }
    }
    std::free(block);
    std::free(row);
    return ok;
}

// Pillow's RLE decoder (a Python one), step by step: it fills a run of index bytes, row
// after row as stored, until the image is full or the codes end; each row is given to the
// sink as it fills.
struct Rle {
    const Header* header = nullptr;
    std::uint32_t height = 0;
    Sink sink{nullptr, nullptr};
    samples::Layout layout;
    std::uint8_t* row = nullptr; // the row filling
    std::uint64_t filled = 0;    // index bytes made so far (exact: 64 bits)
    std::uint64_t total = 0;     // width x height

    // `count` pixels of `value` (or of the two alternating, or copied from `bytes`).
    void put(std::uint64_t count, std::uint8_t first, std::uint8_t second,
             const std::uint8_t* bytes) {
        const std::uint32_t width = header->width;
        std::uint64_t i = 0;
        while (i < count && filled < total) {
            const std::uint64_t x = filled % width;
            std::uint64_t n = width - x;
            n = n < count - i ? n : count - i;
            if (bytes != nullptr) {
                std::memcpy(row + x, bytes + i, static_cast<std::size_t>(n));
            } else if (first == second) {
                std::memset(row + x, first, static_cast<std::size_t>(n));
            } else {
                for (std::uint64_t k = 0; k < n; ++k) {
                    row[x + k] = (i + k) % 2 == 0 ? first : second;
                }
            }
            i += n;
            filled += n;
            if (filled % width == 0) {
                const std::uint64_t stored = filled / width - 1;
                const std::uint32_t y = static_cast<std::uint32_t>(
                    header->topDown ? stored : std::uint64_t{height} - 1 - stored);
                sink.row(sink.context, y, row, layout);
            }
        }
    }
};

// One byte of the codes at `position`, moving on; false at the file's end.
bool nextByte(const View& view, std::uint64_t& position, std::uint8_t& byte) {
    if (!readAt(view, position, &byte, 1)) {
        return false;
    }
    ++position;
    return true;
}

bool decodeRle(const View& view, const Header& header, std::uint32_t height, Sink sink,
               std::wstring& reason, picture::Stopped stopped) {
    // Pillow puts the indices in place with raw mode P (L for a grey ramp), which modes 1
    // and RGB don't take: refused once the codes are read (a fault in them comes first).
    const bool taken = header.mode == Mode::P || header.mode == Mode::L;
    const Sink nowhere{[](void*, std::uint32_t, const std::uint8_t*, const samples::Layout&) {},
                       nullptr};
    if (!taken) {
        sink = nowhere;
    }
    const std::uint32_t width = header.width;
    Rle rle;
    rle.header = &header;
    rle.height = height;
    rle.sink = sink;
    rle.layout = layoutOf(header, header.mode == Mode::L ? Raw::L : Raw::P8);
    rle.total = std::uint64_t{width} * height;
    rle.row = static_cast<std::uint8_t*>(std::malloc(width));
    if (rle.row == nullptr) {
        reason = picture::memoryRefusal(width, height);
        return false;
    }
    std::uint64_t position = header.offset;
    std::uint64_t x = 0; // the decoder's column, which absolute runs carry past the row
    std::uint8_t run[256];
    std::uint32_t steps = 0;
    while (rle.filled < rle.total) {
        if (++steps % 65536 == 0 && stopped()) {
            std::free(rle.row);
            reason.clear();
            return false;
        }
        std::uint8_t count = 0, byte = 0;
        if (!nextByte(view, position, count) || !nextByte(view, position, byte)) {
            break;
        }
        if (count != 0) {
            // A run, cut at the row's end.
            const std::uint64_t n = x + count > width ? (x < width ? width - x : 0) : count;
            if (header.rle4) {
                rle.put(n, byte >> 4, byte & 0x0F, nullptr);
            } else {
                rle.put(n, byte, byte, nullptr);
            }
            x += n;
        } else if (byte == 0) { // the row's end: zeros to the next row
            if (rle.filled % width != 0) {
                rle.put(width - rle.filled % width, 0, 0, nullptr);
            }
            x = 0;
        } else if (byte == 1) { // the bitmap's end
            break;
        } else if (byte == 2) { // a delta: zeros for `right` pixels and `up` rows
            // Pillow reads two bytes, checks that they are there, and reads the delta from
            // the two after them (a file cut within those is its unpacking's error).
            if (available(view, position, 2) < 2) {
                break;
            }
            position += 2;
            std::uint8_t right = 0, up = 0;
            const std::uint64_t got = available(view, position, 2);
            if (got < 2) {
                std::free(rle.row);
                reason =
                    L"not enough values to unpack (expected 2, got " + std::to_wstring(got) + L")";
                return false;
            }
            nextByte(view, position, right);
            nextByte(view, position, up);
            rle.put(right + std::uint64_t{up} * width, 0, 0, nullptr);
            x = rle.filled % width; // as Pillow counts it: from the bytes made, even when full
        } else { // an absolute run of `byte` pixels (RLE4: two a byte, an odd last one lost)
            const std::uint32_t bytes = header.rle4 ? byte / 2u : byte;
            const std::uint64_t got = available(view, position, bytes);
            readAt(view, position, run, static_cast<std::size_t>(got));
            position += got;
            if (header.rle4) {
                for (std::uint64_t i = 0; i < got; ++i) {
                    rle.put(2, run[i] >> 4, run[i] & 0x0F, nullptr);
                }
            } else {
                rle.put(got, 0, 0, run);
            }
            if (got < bytes) {
                break;
            }
            x += byte;
            if (position % 2 != 0) {
                ++position; // runs end on a 16-bit boundary of the file
            }
        }
    }
    std::free(rle.row);
    if (!taken) {
        reason = L"unknown raw mode for given image mode";
        return false;
    }
    if (rle.filled < rle.total) {
        reason = L"not enough image data";
        return false;
    }
    return true;
}

} // namespace

bool decodeRows(const View& view, const Header& header, std::uint32_t height, Sink sink,
                std::wstring& reason, picture::Stopped stopped) {
    if (header.rle) {
        return decodeRle(view, header, height, sink, reason, stopped);
    }
    return decodeRaw(view, header, height, sink, reason, stopped);
}

std::wstring pillowImageRefusal(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t kIntMax = 0x7FFFFFFF;
    if (width > kIntMax || height > kIntMax) {
        return L"signed integer is greater than maximum";
    }
    if (width > kIntMax / 4 - 1) {
        return L"not enough memory to decode a page of " + std::to_wstring(width) + L" x " +
               std::to_wstring(height) + L" pixels (" + std::to_wstring(width * height) +
               L" pixels)";
    }
    return L"";
}

} // namespace dib

namespace picture {
namespace {

struct BmpState {
    source::File file;
    dib::Header header;
    facts::Resolution resolution{0, 0};
};

void bitsRow(void* context, std::uint32_t y, const std::uint8_t* samples,
             const samples::Layout& layout) {
    samples::bandToBits(layout, samples, 0, y, 1, static_cast<Page*>(context)->bits);
}

bool decodeBmpPage(Picture& picture, std::uint32_t, Page& page, std::wstring& reason,
                   Stopped stopped) {
    auto& state = *static_cast<BmpState*>(picture.state);
    const dib::Header& header = state.header;
    reason = bmpSizeRefusal(header.width, header.height);
    if (!reason.empty()) {
        return false;
    }
    reason = dib::pillowImageRefusal(header.width, header.height); // as Pillow makes the image
    if (!reason.empty()) {
        return false;
    }
    if (header.tooManyEntries) {
        reason = L"invalid palette size"; // as Pillow puts the palette in place
        return false;
    }
    if (!allocatePage(page, header.width, header.height)) {
        freePage(page);
        reason = memoryRefusal(header.width, header.height);
        return false;
    }
    page.resolution = state.resolution;
    const dib::Sink sink{bitsRow, &page};
    return dib::decodeRows(dib::wholeFile(state.file), header, header.height, sink, reason,
                           stopped);
}

void closeBmp(Picture& picture) {
    auto* state = static_cast<BmpState*>(picture.state);
    if (state != nullptr) {
        source::close(state->file);
        delete state;
    }
    picture.state = nullptr;
}

const Reader kBmpReader{decodeBmpPage, closeBmp};

} // namespace

bool openBmp(Picture& picture, std::wstring& reason) {
    auto* state = new (std::nothrow) BmpState;
    if (state == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    if (!source::open(picture.path, state->file)) {
        delete state;
        reason = L"cannot open it";
        return false;
    }
    // The file header: "BM", the file's size, reserved, the rows' offset (bfOffBits).
    std::uint8_t head[14];
    if (!source::readAt(state->file, 0, head, sizeof head)) {
        source::close(state->file);
        delete state;
        reason = dib::kUnidentified;
        return false;
    }
    const std::uint64_t offset = head[10] | std::uint32_t{head[11]} << 8 |
                                 std::uint32_t{head[12]} << 16 | std::uint32_t{head[13]} << 24;
    if (!dib::readHeader(dib::wholeFile(state->file), 14, offset, state->header, reason)) {
        source::close(state->file);
        delete state;
        return false;
    }
    facts::PageFacts facts;
    if (facts::readBmp(source::byteSource(state->file), facts)) {
        state->resolution = facts.resolution; // Pillow's dpi, as the Python converter takes it
    }
    picture.pages = 1;
    picture.reader = &kBmpReader;
    picture.state = state;
    return true;
}

} // namespace picture
