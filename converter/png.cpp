// png.cpp - PNG and animated PNG on libpng and zlib, as the Python converter reads them
// through Pillow.
//
// The road:
//   1. facts::readPng walks the chunks (length 4, type 4, body, CRC 4): IHDR (width,
//      height 4 each; bit depth, colour type, compression, filter, interlace 1 each), PLTE
//      (R, G, B an entry), tRNS (a palette's alphas, or the transparent grey or R, G, B in
//      2 bytes each), pHYs (x, y pixels per unit 4 each, unit 1), eXIf (the orientation),
//      where every IDAT is, and an animation's acTL, fcTL and fdAT. Its faults are the
//      Python converter's first refusals; then the chunks Pillow itself reads before the
//      first IDAT are looked at as Pillow looks at them (openRefusal).
//   2. libpng never reads the file itself: it reads a PNG written anew (Stream) of the
//      signature, an IHDR (compression and filter 0, interlace 0 or 1), a PLTE for
//      palettes (of 2^depth black entries: the palette's colours are facts', not libpng's),
//      the rows' IDAT chunks read from the file in place, and IEND. So no ancillary or
//      unknown chunk, and no CRC (which Pillow checks only before IDAT, and facts has
//      checked), can make libpng differ from Pillow. The default image's rows are the IDAT
//      chunks that follow each other from the first (Pillow stops at the first other
//      chunk); an animation's frame's are its fdAT chunks' bodies past their numbers.
//   3. Rows are read one at a time (png_read_row) into a band of rows, which
//      samples::bandToBits makes black and white; 16-bit samples swapped into the
//      machine's order. An interlaced PNG is read whole (its passes fill every band).
//   4. A stream that libpng finds wrong in any way (an error, or only a warning) is looked
//      at again, as Pillow and the Python converter's check_png_data see it (pillowRead,
//      checkData), for their words; a stream they take whole (one that ends without its
//      checksum, say) is the rows libpng read before it stopped.
//   5. An animation's page past its first: each frame decoded from a PNG of its own
//      (the frame's size, its rows), made RGBA with the picture's transparency and
//      composited by apng.h.
//
// libpng ends its errors with longjmp: the functions that call it (start, readRows) hold
// no object with a destructor, and everything they allocate is freed by the caller
// (finish) on every road out.
#include "apng.h"
#include "facts.h"
#include "picture.h"
#include "samples.h"
#include "source.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace picture {
namespace {

// --- What the reader keeps between pages.

struct State {
    facts::PngFacts png;
    facts::PageFacts page;
    std::uint8_t ihdr[13] = {}; // the last IHDR's fields, as stored
    apng::Canvas canvas;        // an animation's frames so far
};

std::uint32_t bigU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void putBigU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// --- The PNG written anew for libpng, served from memory and the file by its read callback.

// One run of compressed rows: where it is in the file, its length.
struct Run {
    std::uint64_t at;
    std::uint32_t length;
};

struct Stream {
    std::FILE* file = nullptr;
    std::uint8_t head[8 + 25 + 12 + 768] = {}; // signature, IHDR, PLTE (up to 256 entries)
    std::size_t headSize = 0;
    const Run* runs = nullptr; // the IDAT chunks' bodies, in order
    std::size_t runCount = 0;
    // Where the reading is: 0 the head; then each run's 8-byte chunk header, its body, its
    // 4-byte CRC (not checked); then IEND.
    std::size_t run = 0;
    int part = 0;             // 0 head, 1 chunk header, 2 body, 3 CRC, 4 IEND
    std::uint64_t offset = 0; // within the part
    bool failed = false;      // the file could not be read where facts found the rows
};

void appendChunk(Stream& s, const char* type, const std::uint8_t* body, std::uint32_t length) {
    std::uint8_t* out = s.head + s.headSize;
    putBigU32(out, length);
    std::memcpy(out + 4, type, 4);
    if (length != 0) {
        std::memcpy(out + 8, body, length);
    }
    putBigU32(out + 8 + length, facts::pngCrc(out + 4, std::size_t{length} + 4));
    s.headSize += 12 + std::size_t{length};
}

// The head for rows of `width` x `height` in the picture's samples (`interlaced` as
// Pillow takes the interlace byte: any but 0 is Adam7).
void writeHead(Stream& s, const State& state, std::uint32_t width, std::uint32_t height) {
    std::memcpy(s.head, "\x89PNG\r\n\x1a\n", 8);
    s.headSize = 8;
    std::uint8_t header[13] = {0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               state.png.depth,
                               state.png.colour,
                               0,
                               0,
                               static_cast<std::uint8_t>(state.ihdr[12] != 0 ? 1 : 0)};
    putBigU32(header, width);
    putBigU32(header + 4, height);
    appendChunk(s, "IHDR", header, 13);
    if (state.png.colour == 3) {
        static const std::uint8_t kBlack[768] = {};
        appendChunk(s, "PLTE", kBlack, 3u << state.png.depth); // depth 1 to 8: facts checked
    }
}

// Copies up to `count` bytes of the stream; the bytes copied (0 at its end or a failure).
std::size_t streamRead(Stream& s, std::uint8_t* out, std::size_t count) {
    for (;;) {
        std::uint8_t chunkHead[8];
        const std::uint8_t* bytes = nullptr;
        std::uint64_t size = 0;
        static const std::uint8_t kIend[12] = {0,   0,   0,    0,    'I',  'E',
                                               'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        static const std::uint8_t kCrc[4] = {};
        switch (s.part) {
        case 0:
            bytes = s.head;
            size = s.headSize;
            break;
        case 1:
            putBigU32(chunkHead, s.runs[s.run].length);
            std::memcpy(chunkHead + 4, "IDAT", 4);
            bytes = chunkHead;
            size = 8;
            break;
        case 2:
            size = s.runs[s.run].length;
            break;
        case 3:
            bytes = kCrc;
            size = 4;
            break;
        case 4:
            bytes = kIend;
            size = 12;
            break;
        default:
            return 0;
        }
        if (s.offset >= size) { // the part is done: the next one
            s.offset = 0;
            if (s.part == 0 || s.part == 3) {
                s.run = s.part == 3 ? s.run + 1 : 0;
                s.part = s.run < s.runCount ? 1 : 4;
            } else {
                ++s.part;
            }
            continue;
        }
        const std::uint64_t left = size - s.offset;
        const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
        if (bytes != nullptr) {
            std::memcpy(out, bytes + s.offset, n);
        } else {
            const std::uint64_t at = s.runs[s.run].at + s.offset;
            if (at > static_cast<std::uint64_t>(INT64_MAX) ||
                fseeko(s.file, static_cast<off_t>(at), SEEK_SET) != 0 ||
                std::fread(out, 1, n, s.file) != n) {
                s.failed = true;
                return 0;
            }
        }
        s.offset += n;
        return n;
    }
}

// --- libpng, under its longjmp: plain records only.

struct Decoding {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Stream stream;
    bool troubled = false; // an error or a warning: the stream is looked at again
    char message[200] = {};
    std::uint64_t rowsDecoded = 0; // rows that libpng decoded whole, counted as it goes
    std::uint8_t* rows = nullptr;  // from malloc: a band, or a whole interlaced image
    std::size_t rowBytes = 0;      // as libpng gives them
};

void onError(png_structp png, png_const_charp message) {
    auto* d = static_cast<Decoding*>(png_get_error_ptr(png));
    d->troubled = true;
    std::snprintf(d->message, sizeof d->message, "%s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp) {
    static_cast<Decoding*>(png_get_error_ptr(png))->troubled = true;
}

void onRead(png_structp png, png_bytep out, std::size_t count) {
    auto* d = static_cast<Decoding*>(png_get_io_ptr(png));
    while (count > 0) {
        const std::size_t n = streamRead(d->stream, out, count);
        if (n == 0) {
            png_error(png, "the rows end early"); // the stream's end comes only after IEND
        }
        out += n;
        count -= n;
    }
}

// Called once for each row libpng has read and unfiltered: how far it got.
void onRow(png_structp png, png_row_infop, png_bytep) {
    ++static_cast<Decoding*>(png_get_user_transform_ptr(png))->rowsDecoded;
}

bool littleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// libpng ready to give rows as stored (16-bit ones in the machine's order); false when it
// refuses the header.
bool start(Decoding& d) {
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onError, onWarning);
    if (d.png == nullptr) {
        d.troubled = true;
        return false;
    }
    if (setjmp(png_jmpbuf(d.png))) {
        return false;
    }
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) {
        png_error(d.png, "no memory");
    }
    png_set_user_limits(d.png, 0x7FFFFFFF, 0x7FFFFFFF); // Pillow's only limit is memory
    png_set_crc_action(d.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    // zlib's whole window, as Pillow inflates: not the smaller one a stream's header claims.
    png_set_option(d.png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
    png_set_read_fn(d.png, &d, onRead);
    png_set_read_user_transform_fn(d.png, onRow);
    png_set_user_transform_info(d.png, &d, 0, 0);
    png_read_info(d.png, d.info);
    if (png_get_bit_depth(d.png, d.info) == 16 && littleEndian()) {
        png_set_swap(d.png);
    }
    if (png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE) {
        png_set_interlace_handling(d.png);
    }
    png_read_update_info(d.png, d.info);
    d.rowBytes = png_get_rowbytes(d.png, d.info);
    return true;
}

// `count` rows into `into`, `stride` bytes apart; false when libpng stops.
bool readRows(Decoding& d, std::uint8_t* into, std::size_t stride, std::uint32_t count) {
    if (setjmp(png_jmpbuf(d.png))) {
        return false;
    }
    for (std::uint32_t r = 0; r < count; ++r) {
        png_read_row(d.png, into + r * stride, nullptr);
    }
    return true;
}

void finish(Decoding& d) {
    if (d.png != nullptr) {
        png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr);
    }
    std::free(d.rows);
    d.rows = nullptr;
    if (d.stream.file != nullptr) {
        std::fclose(d.stream.file);
        d.stream.file = nullptr;
    }
}

// --- The rows' sizes, as the Python converter computes them.

// Each Adam7 pass's first column and row, and its steps.
constexpr std::uint32_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

std::uint64_t passSize(std::uint32_t size, int pass, bool columns) {
    const std::uint32_t first = kPasses[pass][columns ? 0 : 1];
    const std::uint32_t step = kPasses[pass][columns ? 2 : 3];
    return size > first ? (std::uint64_t{size} - first + step - 1) / step : 0;
}

std::uint32_t bitsPerPixel(const facts::PngFacts& png) {
    static const std::uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    return std::uint32_t{png.depth} * (png.colour < 7 ? kChannels[png.colour] : 1);
}

// The rows libpng reads for a picture of `width` x `height` (each pass's, interlaced).
std::uint64_t rowsToDecode(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) {
        return width == 0 ? 0 : height;
    }
    std::uint64_t rows = 0;
    for (int p = 0; p < 7; ++p) {
        rows += passSize(width, p, true) == 0 ? 0 : passSize(height, p, false);
    }
    return rows;
}

// check_png_can_hold: Deflate gives at most 1032 bytes for each byte it reads.
std::wstring heldRefusal(const facts::PngFacts& png, std::uint32_t width, std::uint32_t height,
                         std::uint64_t compressed, const std::wstring& what) {
    facts::PngFacts rows; // the layout alone, at that size
    rows.width = width;
    rows.height = height;
    rows.depth = png.depth;
    rows.colour = png.colour;
    rows.interlaced = png.interlaced;
    const std::uint64_t expected = facts::pngRowsSize(rows);
    if (expected <= 1032 * compressed + 64) {
        return L"";
    }
    return what + L" ends early: " + std::to_wstring(compressed) + L" bytes of it can't hold the " +
           std::to_wstring(expected) + L" bytes of its rows (a truncated file?)";
}

// --- The stream looked at again, as Pillow's decoder and check_png_data see it.

// Reads `length` bytes of the file at `at` in pieces of at most `piece`, each given to
// `take(bytes, count)`, which returns false to stop; false when the file can't be read.
template <typename Take>
bool readPieces(std::FILE* file, std::uint64_t at, std::uint64_t length, std::size_t piece,
                std::uint8_t* buffer, Take take) {
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t n =
            length - done < piece ? static_cast<std::size_t>(length - done) : piece;
        if (at + done > static_cast<std::uint64_t>(INT64_MAX) ||
            fseeko(file, static_cast<off_t>(at + done), SEEK_SET) != 0 ||
            std::fread(buffer, 1, n, file) != n) {
            return false;
        }
        done += n;
        if (!take(buffer, n)) {
            break;
        }
    }
    return true;
}

// Pillow's rows, one after another: each row's length (its filter byte and its samples),
// pass by pass when interlaced.
struct RowWalk {
    std::uint32_t width, height, bits;
    bool interlaced;
    int pass = 0;
    std::uint64_t rowsLeft = 0, rowLength = 0;
    bool next() { // the next row; false past the last
        if (rowsLeft > 0) {
            --rowsLeft;
            return true;
        }
        for (; pass < (interlaced ? 7 : 1); ++pass) {
            const std::uint64_t w = interlaced ? passSize(width, pass, true) : width;
            const std::uint64_t h = interlaced ? passSize(height, pass, false) : height;
            if (w != 0 && h != 0) {
                rowLength = 1 + (w * bits + 7) / 8;
                rowsLeft = h - 1;
                ++pass;
                return true;
            }
        }
        return false;
    }
};

// Python's repr of bytes: b'...', with \t, \n, \r, \\ and \xNN escapes.
std::wstring bytesRepr(const std::uint8_t* bytes, std::size_t count) {
    bool single = false, twice = false;
    for (std::size_t i = 0; i < count; ++i) {
        single = single || bytes[i] == '\'';
        twice = twice || bytes[i] == '"';
    }
    const wchar_t quote = single && !twice ? L'"' : L'\'';
    std::wstring out = L"b";
    out += quote;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        if (c == quote || c == '\\') {
            out += L'\\';
            out += static_cast<wchar_t>(c);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? L"\\t" : c == '\n' ? L"\\n" : L"\\r";
        } else if (c >= 32 && c < 127) {
            out += static_cast<wchar_t>(c);
        } else {
            wchar_t hex[5];
            std::swprintf(hex, 5, L"\\x%02x", c);
            out += hex;
        }
    }
    return out + quote;
}

bool isWordByte(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Pillow's words when the chunks of rows end before the rows do: it reads the header of
// the chunk after the last one, which ends its decoding.
std::wstring afterRuns(std::FILE* file, const Run& last) {
    const std::uint64_t end = last.at + last.length + 4; // past its CRC
    std::uint8_t head[8];
    std::size_t got = 0;
    if (end <= static_cast<std::uint64_t>(INT64_MAX) &&
        fseeko(file, static_cast<off_t>(end), SEEK_SET) == 0) {
        got = std::fread(head, 1, 8, file);
    }
    if (got < 4) {
        return L"image file is truncated"; // its length can't be read
    }
    const std::size_t typeBytes = got - 4;
    bool word = typeBytes == 4;
    for (std::size_t i = 0; i < typeBytes; ++i) {
        word = word && isWordByte(head[4 + i]);
    }
    if (!word) {
        return L"broken PNG file (chunk " + bytesRepr(head + 4, typeBytes) + L")";
    }
    return L"image file is truncated (0 bytes not processed)";
}

// Pillow's decoding of `runs`: empty when it takes them (all its rows, or a stream that
// ends before them), else its words. Pillow reads each chunk in pieces of 64 KiB and
// inflates every piece as it comes, a row at a time, up to the image's last byte; an error
// zlib meets ends it, and so does a row whose filter is none of PNG's five (found as the
// row is whole, so that an error met in the same call comes first), and chunks that end
// before the rows or the stream do.
std::wstring pillowRead(std::FILE* file, const Run* runs, std::size_t count,
                        const facts::PngFacts& png, std::uint32_t width, std::uint32_t height,
                        bool interlaced) {
    RowWalk walk{width, height, bitsPerPixel(png), interlaced};
    bool rowsLeft = walk.next();
    facts::PngFacts rows = png; // the rows' bytes, as Pillow lays them out
    rows.width = width;
    rows.height = height;
    rows.interlaced = interlaced;
    std::uint64_t remaining = facts::pngRowsSize(rows);
    std::uint64_t inRow = 0; // bytes of the current row so far
    std::uint8_t filter = 0; // the current row's filter byte
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return L"out of memory error when reading image file";
    }
    static thread_local std::uint8_t input[1 << 16], output[1 << 16];
    enum { Going, Taken, Broken, Unrecognized } outcome = Going;
    auto take = [&](std::uint8_t* bytes, std::size_t n) {
        z.next_in = bytes;
        z.avail_in = static_cast<uInt>(n);
        while (outcome == Going && z.avail_in > 0) {
            z.next_out = output;
            z.avail_out = static_cast<uInt>(remaining < sizeof output ? remaining : sizeof output);
            const int result = inflate(&z, Z_NO_FLUSH);
            const auto produced = static_cast<std::uint64_t>(z.next_out - output);
            remaining -= produced;
            for (std::uint64_t at = 0; rowsLeft && at < produced;) {
                if (inRow == 0) {
                    filter = output[at];
                }
                const std::uint64_t need = walk.rowLength - inRow;
                if (at + need > produced) {
                    inRow += produced - at;
                    break;
                }
                if (filter > 4 && (result >= 0 || at + need < produced)) {
                    outcome = Unrecognized;
                    return false;
                }
                at += need;
                inRow = 0;
                rowsLeft = walk.next();
            }
            if (result < 0 && result != Z_BUF_ERROR) {
                outcome = Broken;
            } else if (result == Z_STREAM_END || !rowsLeft || remaining == 0) {
                outcome = Taken;
            } else if (result == Z_NEED_DICT || produced == 0) {
                break; // no way on: the rest waits for what it can't be given
            }
        }
        return outcome == Going;
    };
    for (std::size_t i = 0; i < count && outcome == Going; ++i) {
        if (!readPieces(file, runs[i].at, runs[i].length, sizeof input, input, take)) {
            break;
        }
    }
    inflateEnd(&z);
    switch (outcome) {
    case Taken:
        return L"";
    case Broken:
        return L"broken data stream when reading image file";
    case Unrecognized:
        return L"unrecognized data stream contents when reading image file";
    default:
        return count == 0 ? L"cannot load this image" : afterRuns(file, runs[count - 1]);
    }
}

// check_png_data: the stream inflated and counted (in calls of at most 4 MiB of output, a
// chunk at a time, as Python's zlib gives them), never kept; empty when it holds the rows.
std::wstring checkData(std::FILE* file, const Run* runs, std::size_t count, std::uint64_t expected,
                       const std::wstring& what) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return L"not enough memory";
    }
    static thread_local std::uint8_t input[1 << 16], output[1 << 16];
    std::uint64_t produced = 0;
    bool ended = false;
    std::wstring refusal;
    for (std::size_t i = 0; i < count && !ended && refusal.empty() && produced <= expected; ++i) {
        std::uint64_t call = 0; // output of the present call, which ends at 4 MiB
        bool calling = true;    // a call is under way (produced was within `expected` at its start)
        auto take = [&](std::uint8_t* bytes, std::size_t n) {
            z.next_in = bytes;
            z.avail_in = static_cast<uInt>(n);
            while (z.avail_in > 0) {
                if (!calling) {
                    if (produced > expected) {
                        return false;
                    }
                    calling = true;
                    call = 0;
                }
                const std::uint64_t room = (std::uint64_t{1} << 22) - call;
                z.next_out = output;
                z.avail_out = static_cast<uInt>(room < sizeof output ? room : sizeof output);
                const int result = inflate(&z, Z_SYNC_FLUSH);
                const std::uint64_t n = z.next_out - output;
                produced += n;
                call += n;
                if (result == Z_STREAM_END) {
                    ended = true;
                    return false;
                }
                if (result != Z_OK && result != Z_BUF_ERROR) {
                    // Python's words for zlib's error: its code, and zlib's message if any.
                    refusal = L"broken PNG data (Error " + std::to_wstring(result) +
                              L" while decompressing data" +
                              (z.msg != nullptr ? L": " + widen(z.msg) : std::wstring()) + L")";
                    return false;
                }
                if (result == Z_BUF_ERROR && n == 0 && z.avail_in > 0) {
                    return false; // (no progress: Python's call ends there)
                }
                if (call >= (std::uint64_t{1} << 22)) {
                    calling = false; // the call is full: the next begins if still within
                }
            }
            return true;
        };
        readPieces(file, runs[i].at, runs[i].length, sizeof input, input, take);
    }
    inflateEnd(&z);
    if (!refusal.empty()) {
        return refusal;
    }
    if (produced < expected) {
        return what + L" ends early, at " + std::to_wstring(produced) + L" of " +
               std::to_wstring(expected) + L" bytes (a truncated file?)";
    }
    return L"";
}

// --- Opening: what Pillow refuses as it reads the chunks before the first IDAT.

// Pillow's modes: the depths it reads for each colour type.
bool pillowReads(std::uint8_t depth, std::uint8_t colour) {
    switch (colour) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

// Pillow's own refusals of the chunks before the first IDAT, in its words, or empty; the
// last IHDR's fields into `ihdr`.
std::wstring openRefusal(source::File& file, State& state) {
    const std::wstring notPicture = L"not a picture that Pillow can read";
    bool header = false, mode = false;
    bool numbered = false; // an fcTL was read, numbered `lastNumber`
    std::uint32_t lastNumber = 0;
    for (std::uint64_t at = 8;;) {
        std::uint8_t head[8];
        if (!source::readAt(file, at, head, 8)) {
            return notPicture; // no IDAT: Pillow's chunk reader fails
        }
        const std::uint32_t length = bigU32(head);
        const std::uint8_t* type = head + 4;
        if (!(isWordByte(type[0]) && isWordByte(type[1]) && isWordByte(type[2]) &&
              isWordByte(type[3]))) {
            return notPicture;
        }
        auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
        if (is("IDAT") || is("IEND")) {
            break;
        }
        if (is("IHDR")) {
            if (length < 13) {
                return L"Truncated IHDR chunk";
            }
            if (!source::readAt(file, at + 8, state.ihdr, 13)) {
                return notPicture;
            }
            header = true;
            // (A pair of depth and colour type it has no mode for leaves the mode as it was.)
            mode = mode || pillowReads(state.ihdr[8], state.ihdr[9]);
            if (state.ihdr[11] != 0) {
                return notPicture; // "unknown filter category"
            }
        } else if (is("sRGB") && length < 1) {
            return L"Truncated sRGB chunk";
        } else if (is("pHYs") && length < 9) {
            return L"Truncated pHYs chunk";
        } else if (is("gAMA") && length < 4) {
            return notPicture;
        } else if (is("acTL") && length < 8) {
            return L"APNG contains truncated acTL chunk";
        } else if (is("fcTL")) {
            // Pillow reads every fcTL before IDAT, animation or not: its number must follow
            // the one before (0 first), its frame lie within the page.
            std::uint8_t body[20];
            if (length < 26) {
                return L"APNG contains truncated fcTL chunk";
            }
            if (!header || !source::readAt(file, at + 8, body, 20)) {
                return notPicture;
            }
            const std::uint32_t number = bigU32(body);
            if (number != (numbered ? lastNumber + 1 : 0) || (numbered && lastNumber == ~0u)) {
                return notPicture; // "APNG contains frame sequence errors"
            }
            numbered = true;
            lastNumber = number;
            if (std::uint64_t{bigU32(body + 12)} + bigU32(body + 4) > bigU32(state.ihdr) ||
                std::uint64_t{bigU32(body + 16)} + bigU32(body + 8) > bigU32(state.ihdr + 4)) {
                return notPicture; // "APNG contains invalid frames"
            }
        } else if (is("tRNS") && header) {
            const std::uint8_t colour = state.ihdr[9];
            if ((colour == 0 && length < 2) || (colour == 2 && length < 6)) {
                return notPicture; // its values read past its end
            }
        }
        at += 12 + std::uint64_t{length}; // within the file: facts checked every chunk
    }
    const std::uint32_t width = bigU32(state.ihdr), height = bigU32(state.ihdr + 4);
    if (!header || !mode || !pillowReads(state.ihdr[8], state.ihdr[9]) || width == 0 ||
        height == 0) {
        return notPicture;
    }
    return L"";
}

std::wstring faultRefusal(const facts::PngFacts& png) {
    const std::wstring chunk(png.faultChunk, png.faultChunk + std::strlen(png.faultChunk));
    return png.fault == facts::PngFault::CutShort
               ? L"its chunk " + chunk + L" runs past the end of the file (a truncated PNG?)"
               : L"its chunk " + chunk + L" has a wrong CRC (a damaged PNG)";
}

// An animated PNG refused before any decoding, in the Python converter's words, or empty.
std::wstring apngRefusal(const facts::PngFacts& png) {
    const std::wstring frame = std::to_wstring(png.apngFaultFrame + 1);
    switch (png.apngFault) {
    case facts::ApngFault::ShortChunk:
        return L"its chunk " + std::wstring(png.apngFaultChunk, png.apngFaultChunk + 4) +
               L" is too short (a damaged APNG)";
    case facts::ApngFault::OutOfOrder:
        return L"its animation's chunks are out of order (a damaged APNG)";
    case facts::ApngFault::FrameCount:
        return L"its acTL chunk claims " + std::to_wstring(png.claimedFrames) +
               L" frames, and it has " + std::to_wstring(png.frames.size()) + L" (a damaged APNG)";
    case facts::ApngFault::NoPixels:
        return L"its frame " + frame + L" has no pixels (a damaged APNG)";
    case facts::ApngFault::PastPage:
        return L"its frame " + frame + L" reaches past its page (a damaged APNG)";
    case facts::ApngFault::FirstNotWhole:
        return L"its first frame is not its whole page (a damaged APNG)";
    case facts::ApngFault::UnknownOperation:
        return L"its frame " + frame +
               L" has an unknown dispose or blend operation (a damaged APNG)";
    case facts::ApngFault::NoData:
        return L"its frame " + frame + L" has no pixel data (a damaged APNG)";
    default:
        break;
    }
    if (png.depth == 16 && facts::pngPages(png) > 1) {
        return L"an animated PNG of 16-bit samples, whose frames this converter does not "
               L"composite";
    }
    return L"";
}

// --- Decoding.

// The runs of compressed rows: a frame's fdAT bodies (or all IDAT chunks, for a frame that
// is the default image), or the default image's IDAT chunks that follow each other.
std::vector<Run> runsOf(const std::vector<facts::PngData>& data, bool following) {
    std::vector<Run> runs;
    for (const facts::PngData& piece : data) {
        if (following && !runs.empty() && piece.at != runs.back().at + runs.back().length + 4 + 8) {
            break; // Pillow reads no IDAT past another chunk
        }
        runs.push_back({piece.at, piece.length});
    }
    return runs;
}

std::uint64_t sumOf(const std::vector<Run>& runs) {
    std::uint64_t sum = 0;
    for (const Run& r : runs) {
        sum += r.length;
    }
    return sum;
}

// libpng opened on the rows of `runs` at `width` x `height`; false when the file can't be
// opened or libpng refuses the header (d.troubled then).
bool begin(Decoding& d, const std::string& path, const State& state, const std::vector<Run>& runs,
           std::uint32_t width, std::uint32_t height) {
    d.stream.file = std::fopen(path.c_str(), "rb");
    if (d.stream.file == nullptr) {
        std::snprintf(d.message, sizeof d.message, "the file can't be opened again");
        d.troubled = true;
        return false;
    }
    writeHead(d.stream, state, width, height);
    d.stream.runs = runs.data();
    d.stream.runCount = runs.size();
    return start(d);
}

// The largest palette index in a row of `width` indices of `bits` bits.
std::uint32_t largestIndex(const std::uint8_t* row, std::uint32_t bits, std::uint32_t width) {
    std::uint32_t largest = 0;
    if (bits == 8) {
        for (std::uint32_t x = 0; x < width; ++x) {
            largest = row[x] > largest ? row[x] : largest;
        }
        return largest;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t i = rule::packedSample(row, bits, x);
        largest = i > largest ? i : largest;
    }
    return largest;
}

// The sample kind of the picture's rows, with its transparency, as classify has it.
samples::Layout layoutOf(const facts::PngFacts& png) {
    samples::Layout layout;
    const bool deep = png.depth == 16;
    layout.bits = png.depth;
    layout.transparent = png.transparentColour;
    for (int c = 0; c < 3; ++c) {
        layout.transparentValue[c] = png.transparent[c];
    }
    switch (png.colour) {
    case 0:
        if (png.depth == 1) {
            // Pillow's mode 1: a transparent 0 makes every black pixel white.
            layout.kind = png.transparentColour && png.transparent[0] == 0 ? samples::Kind::White
                                                                           : samples::Kind::Bilevel;
            layout.transparent = false;
        } else if (png.depth < 8) {
            layout.kind = samples::Kind::GreyBits;
            // Spread as the samples are (past the depth's values it matches none).
            layout.transparentValue[0] = png.transparent[0] * 255u / ((1u << png.depth) - 1);
        } else {
            layout.kind = deep ? samples::Kind::Grey16 : samples::Kind::Grey8;
        }
        break;
    case 2:
        layout.kind = deep ? samples::Kind::Rgb16 : samples::Kind::Rgb8;
        break;
    case 3: {
        layout.kind = samples::Kind::Palette;
        layout.transparent = false;
        const auto entries = static_cast<std::uint32_t>(png.palette.size() / 3);
        samples::paletteWhites(png.palette.data(), entries,
                               png.paletteAlpha.empty() ? nullptr : png.paletteAlpha.data(),
                               static_cast<std::uint32_t>(png.paletteAlpha.size()),
                               layout.whiteEntry);
        break;
    }
    case 4:
        layout.kind = deep ? samples::Kind::GreyAlpha16 : samples::Kind::GreyAlpha8;
        layout.transparent = false;
        break;
    default:
        layout.kind = deep ? samples::Kind::Rgba16 : samples::Kind::Rgba8;
        layout.transparent = false;
        break;
    }
    return layout;
}

// Why libpng stopped, when Pillow and the checks would have gone on (never expected).
std::wstring libpngRefusal(const Decoding& d) {
    if (d.stream.failed) {
        return L"its rows could not be read from the file";
    }
    return L"libpng could not decode it (" + widen(d.message) + L")";
}

// The default image (page 1): libpng's rows a band at a time, by the rule.
bool decodeDefault(Picture& picture, State& state, Page& page, std::wstring& reason,
                   Stopped stopped) {
    const facts::PngFacts& png = state.png;
    const std::uint32_t width = png.width, height = png.height;
    reason = heldRefusal(png, width, height, png.idatBytes, L"the PNG's pixel data");
    if (!reason.empty()) {
        return false;
    }
    const std::vector<Run> following = runsOf(png.idat, true);
    if (following.empty()) {
        reason = L"cannot load this image"; // Pillow met IEND before any rows
        return false;
    }
    const bool interlaced = state.ihdr[12] != 0;
    Decoding d;
    bool ok = begin(d, picture.path, state, following, width, height);
    const std::uint32_t band = interlaced ? height : bandRows(width, height);
    // A band of rows; an interlaced picture whole (its size bounded by its data, above).
    const std::uint64_t bytes = std::uint64_t{band} * d.rowBytes;
    if (ok) {
        d.rows = static_cast<std::uint8_t*>(
            bytes <= SIZE_MAX ? std::malloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes))
                              : nullptr);
        if (d.rows == nullptr || !allocatePage(page, width, height)) {
            finish(d);
            reason = memoryRefusal(width, height);
            return false;
        }
    }
    const samples::Layout layout = layoutOf(png);
    std::uint32_t largest = 0;
    const int passes = interlaced ? 7 : 1;
    for (int pass = 0; ok && pass < passes; ++pass) {
        for (std::uint32_t top = 0; ok && top < height; top += band) {
            if (stopped()) {
                finish(d);
                reason.clear();
                return false;
            }
            const std::uint32_t rows = height - top < band ? height - top : band;
            ok = readRows(d, d.rows + (interlaced ? std::size_t{top} * d.rowBytes : 0), d.rowBytes,
                          rows);
            if (!interlaced && ok) {
                if (png.colour == 3) {
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        const std::uint32_t l =
                            largestIndex(d.rows + r * d.rowBytes, png.depth, width);
                        largest = l > largest ? l : largest;
                    }
                }
                samples::bandToBits(layout, d.rows, d.rowBytes, top, rows, page.bits);
            }
        }
    }
    const bool whole = d.rowsDecoded == rowsToDecode(width, height, interlaced);
    if (d.troubled && d.stream.file == nullptr) {
        reason = libpngRefusal(d);
        return false;
    }
    if (d.troubled) {
        // Pillow's words first (its decoding fails the page), then the check's.
        reason = pillowRead(d.stream.file, following.data(), following.size(), png, width, height,
                            interlaced);
        if (reason.empty()) {
            const std::vector<Run> all = runsOf(png.idat, false);
            reason = checkData(d.stream.file, all.data(), all.size(), facts::pngRowsSize(png),
                               L"the PNG's pixel data");
        }
        if (reason.empty() && !whole) {
            reason = libpngRefusal(d);
        }
        if (!reason.empty()) {
            finish(d);
            return false;
        }
        if (!ok && !interlaced) {
            // The rows libpng read before it stopped at the end: the last band is whole.
            samples::bandToBits(layout, d.rows, d.rowBytes, height - (height - 1) % band - 1,
                                (height - 1) % band + 1, page.bits);
            if (png.colour == 3) {
                for (std::uint32_t r = 0; r <= (height - 1) % band; ++r) {
                    const std::uint32_t l = largestIndex(d.rows + r * d.rowBytes, png.depth, width);
                    largest = l > largest ? l : largest;
                }
            }
        }
    }
    if (interlaced) {
        for (std::uint32_t top = 0; top < height; top += band) {
            const std::uint32_t rows = height - top < band ? height - top : band;
            const std::uint8_t* at = d.rows + std::size_t{top} * d.rowBytes;
            if (png.colour == 3) {
                for (std::uint32_t r = 0; r < rows; ++r) {
                    const std::uint32_t l = largestIndex(at + r * d.rowBytes, png.depth, width);
                    largest = l > largest ? l : largest;
                }
            }
            samples::bandToBits(layout, at, d.rowBytes, top, rows, page.bits);
        }
    }
    finish(d);
    if (png.colour == 3 && largest >= png.paletteEntries) {
        reason = L"its pixels use palette index " + std::to_wstring(largest) + L", past the " +
                 std::to_wstring(png.paletteEntries) + L" entries of its palette (a damaged PNG)";
        return false;
    }
    return true;
}

// A row of a frame's samples as RGBA, the picture's transparency applied.
void frameRowToRgba(const facts::PngFacts& png, const std::uint8_t* row, std::uint32_t width,
                    std::uint8_t* rgba, std::uint32_t& largest) {
    if (png.colour == 0) {
        apng::greyRowToRgba(png, row, png.depth, width, rgba);
        return;
    }
    if (png.colour == 3) {
        apng::indexRowToRgba(png, row, png.depth, width, rgba, largest);
        return;
    }
    const bool keyed = png.colour == 2 && png.transparentColour;
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
        if (png.colour == 2) {
            std::memcpy(rgba, row + 3 * std::size_t{x}, 3);
            rgba[3] = keyed && rgba[0] == png.transparent[0] && rgba[1] == png.transparent[1] &&
                              rgba[2] == png.transparent[2]
                          ? 0
                          : 255;
        } else if (png.colour == 4) {
            rgba[0] = rgba[1] = rgba[2] = row[2 * std::size_t{x}];
            rgba[3] = row[2 * std::size_t{x} + 1];
        } else {
            std::memcpy(rgba, row + 4 * std::size_t{x}, 4);
        }
    }
}

// Frame `index`'s pixels as RGBA into `rgba` (its width x height): apng_frame_rgba.
bool decodeFrame(const Picture& picture, const State& state, std::uint32_t index,
                 std::uint8_t* rgba, std::wstring& reason) {
    const facts::PngFacts& png = state.png;
    const facts::PngFrame& frame = png.frames[index];
    const std::vector<Run> runs = runsOf(frame.fromIdat ? png.idat : frame.data, false);
    const std::wstring what = L"its frame " + std::to_wstring(index + 1) + L"'s pixel data";
    reason = heldRefusal(png, frame.width, frame.height, sumOf(runs), what);
    if (!reason.empty()) {
        return false;
    }
    const bool interlaced = state.ihdr[12] != 0;
    Decoding d;
    bool ok = begin(d, picture.path, state, runs, frame.width, frame.height);
    // One row at a time; an interlaced frame whole.
    const std::uint32_t band = interlaced ? frame.height : 1;
    const std::uint64_t bytes = std::uint64_t{band} * d.rowBytes;
    if (ok) {
        d.rows = static_cast<std::uint8_t*>(
            bytes <= SIZE_MAX ? std::malloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes))
                              : nullptr);
        if (d.rows == nullptr) {
            finish(d);
            reason = memoryRefusal(png.width, png.height);
            return false;
        }
    }
    std::uint32_t largest = 0;
    const std::size_t rgbaRow = std::size_t{frame.width} * 4;
    for (int pass = 0; ok && pass < (interlaced ? 7 : 1); ++pass) {
        for (std::uint32_t y = 0; ok && y < frame.height; y += band) {
            ok = readRows(d, d.rows + (interlaced ? std::size_t{y} * d.rowBytes : 0), d.rowBytes,
                          band);
            if (ok && !interlaced) {
                frameRowToRgba(png, d.rows, frame.width, rgba + y * rgbaRow, largest);
            }
        }
    }
    const bool whole = d.rowsDecoded == rowsToDecode(frame.width, frame.height, interlaced);
    if (d.troubled && d.stream.file == nullptr) {
        reason = libpngRefusal(d);
        return false;
    }
    if (d.troubled) {
        reason = checkData(
            d.stream.file, runs.data(), runs.size(),
            [&] {
                facts::PngFacts alone = png;
                alone.width = frame.width;
                alone.height = frame.height;
                return facts::pngRowsSize(alone);
            }(),
            what);
        if (reason.empty()) {
            reason = pillowRead(d.stream.file, runs.data(), runs.size(), png, frame.width,
                                frame.height, interlaced);
            if (!reason.empty()) {
                reason = L"Pillow could not decode its frame " + std::to_wstring(index + 1) +
                         L" (" + reason + L")";
            }
        }
        if (reason.empty() && !whole) {
            reason = libpngRefusal(d);
        }
        if (!reason.empty()) {
            finish(d);
            return false;
        }
        if (!ok && !interlaced) { // the last row, read before libpng stopped at the end
            frameRowToRgba(png, d.rows, frame.width, rgba + (frame.height - 1) * rgbaRow, largest);
        }
    }
    if (interlaced) {
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            frameRowToRgba(png, d.rows + std::size_t{y} * d.rowBytes, frame.width,
                           rgba + y * rgbaRow, largest);
        }
    }
    finish(d);
    if (png.colour == 3 && largest >= png.paletteEntries) {
        reason = L"its frame " + std::to_wstring(index + 1) + L" uses palette index " +
                 std::to_wstring(largest) + L", past the " + std::to_wstring(png.paletteEntries) +
                 L" entries of its palette (a damaged PNG)";
        return false;
    }
    return true;
}

bool compositeFrame(const Picture& picture, State& state, std::uint32_t index,
                    std::wstring& reason) {
    const facts::PngFrame& frame = state.png.frames[index];
    gif::Bytes rgba;
    if (!apng::beginFrame(state.canvas, state.png, index) ||
        !gif::allocateBytes(rgba, std::uint64_t{frame.width} * frame.height * 4)) {
        reason = memoryRefusal(state.png.width, state.png.height);
        return false;
    }
    const bool decoded = decodeFrame(picture, state, index, rgba.data, reason);
    if (decoded) {
        apng::drawFrame(state.canvas, state.png, index, rgba.data);
    }
    gif::freeBytes(rgba);
    return decoded;
}

// Page `index` of an animation past its first: the frames composited up to its own.
bool decodeAnimationPage(Picture& picture, State& state, std::uint32_t index, Page& page,
                         std::wstring& reason, Stopped stopped) {
    const std::uint32_t last = state.png.frames.front().fromIdat ? index : index - 1;
    const std::uint32_t next = state.canvas.nextFrame;
    for (std::uint32_t f = next <= last && next != 0 ? next : 0; f <= last; ++f) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        if (!compositeFrame(picture, state, f, reason)) {
            return false;
        }
    }
    if (!allocatePage(page, state.png.width, state.png.height)) {
        reason = memoryRefusal(state.png.width, state.png.height);
        return false;
    }
    apng::canvasToBits(state.canvas, page.bits);
    return true;
}

bool decodePngPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                   Stopped stopped) {
    State& state = *static_cast<State*>(picture.state);
    page.orientation = state.page.orientation;
    page.resolution = state.page.resolution;
    std::uint32_t shownWidth = 0, shownHeight = 0;
    rule::shownSize(page.orientation, state.png.width, state.png.height, shownWidth, shownHeight);
    reason = bmpSizeRefusal(shownWidth, shownHeight);
    if (!reason.empty()) {
        return false;
    }
    if (index == 0) {
        return decodeDefault(picture, state, page, reason, stopped);
    }
    return decodeAnimationPage(picture, state, index, page, reason, stopped);
}

void closePng(Picture& picture) {
    auto* state = static_cast<State*>(picture.state);
    if (state != nullptr) {
        apng::freeCanvas(state->canvas);
        delete state;
    }
    picture.state = nullptr;
}

const Reader kPngReader{decodePngPage, closePng};

} // namespace

bool openPng(Picture& picture, std::wstring& reason) {
    source::File file;
    if (!source::open(picture.path, file)) {
        reason = L"cannot open it";
        return false;
    }
    auto* state = new State;
    const bool header = facts::readPng(source::byteSource(file), state->png, state->page);
    if (state->png.fault != facts::PngFault::None) {
        reason = faultRefusal(state->png);
    } else if (header) {
        reason = apngRefusal(state->png);
    }
    if (reason.empty()) {
        reason = openRefusal(file, *state);
    }
    if (reason.empty() && !header) {
        reason = L"not a picture that Pillow can read";
    }
    source::close(file);
    if (!reason.empty()) {
        delete state;
        return false;
    }
    picture.pages = facts::pngPages(state->png);
    picture.reader = &kPngReader;
    picture.state = state;
    return true;
}

} // namespace picture
