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
//      checked), can make libpng differ from Pillow. The default image's rows are those
//      Pillow reads: the chunks that follow each other from the first IDAT (IDAT, DDAT, an
//      fdAT past its number; readFollowing); an animation's frame's are its fdAT chunks'
//      bodies past their numbers.
//   3. Rows are read one at a time (png_read_row) into a band of rows, which
//      samples::bandToBits makes black and white; 16-bit samples swapped into the
//      machine's order. An interlaced PNG is read whole (its passes fill every band).
//   4. A stream that libpng finds wrong in any way (an error, or only a warning) is looked
//      at again, as Pillow's decoder and the Python converter's check_png_data see it
//      (pillowRead, checkData), for their words; a stream they take whole (one that ends
//      without its checksum, say) is the rows libpng read before it stopped. A stream
//      libpng takes without a word is one they take too. After the rows, the chunks up to
//      IEND are looked at as Pillow's load_end reads them (afterRowsRaises).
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
#include "platform.h"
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

// One run of compressed rows: where it is in the file, its length.
struct Run {
    std::uint64_t at;
    std::uint32_t length;
};

struct State {
    facts::PngFacts png;
    facts::PageFacts page;
    std::uint8_t ihdr[13] = {}; // the last IHDR's fields before IDAT, as stored
    // The default image as Pillow decodes it, from the chunks before IDAT: the last IHDR's
    // size, the last depth and colour type it has a mode for, Adam7 if any IHDR said so,
    // the last PLTE read in palette mode; facts' transparency, or a tRNS read after the
    // rows (afterRowsRaises). (`png` is the file as the
    // Python converter's checks and its animations read it: the last IHDR and PLTE
    // anywhere.)
    facts::PngFacts pillow;
    bool framesInterlaced = false; // a frame's rows as Pillow decodes them
    bool pillowAnimated = false;   // Pillow's own view: its load_end stops at an fcTL
    bool numbered = false;         // an fcTL came before IDAT, numbered `lastNumber`
    std::uint32_t lastNumber = 0;
    // The default image's rows as Pillow reads them: the chunks of rows that follow each
    // other from the first IDAT (IDAT, DDAT, or an fdAT past its number), and what ends
    // them, when it is an fdAT Pillow refuses (its words), else empty.
    std::vector<Run> following;
    std::wstring followingEnd;
    // The size Pillow decodes the default image's rows at: the last fcTL's before IDAT,
    // animation or not, else the picture's.
    std::uint32_t rowsWidth = 0, rowsHeight = 0;
    std::uint64_t rowsAt = 0; // an fdAT before any IDAT that Pillow takes for the rows' start
    // The resolution of the pages past the first: a pHYs after the rows, which Pillow reads
    // as it ends the first page, else the first page's.
    facts::Resolution laterResolution{0, 0};
    bool followingNumbered = false; // the numbering after the rows' last fdAT
    std::uint32_t followingLast = 0;
    apng::Canvas canvas; // an animation's frames so far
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
void writeHead(Stream& s, const facts::PngFacts& png, bool interlaced, std::uint32_t width,
               std::uint32_t height) {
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
                               png.depth,
                               png.colour,
                               0,
                               0,
                               static_cast<std::uint8_t>(interlaced ? 1 : 0)};
    putBigU32(header, width);
    putBigU32(header + 4, height);
    appendChunk(s, "IHDR", header, 13);
    if (png.colour == 3) {
        static const std::uint8_t kBlack[768] = {};
        appendChunk(s, "PLTE", kBlack, 3u << png.depth); // depth 1 to 8: Pillow's mode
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
            if (!platform::seekTo(s.file, at) || std::fread(out, 1, n, s.file) != n) {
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

// Exact past 2^64: a header may claim rows of more bytes than that (Python's integers).
#ifdef __SIZEOF_INT128__
__extension__ typedef unsigned __int128 Wide;
#else
// A 32-bit target has no 128-bit integer (i686: Windows' 32-bit build, -m32): two 64-bit
// halves, with what this file asks of them. Products and sums wrap at 2^128 as __int128's.
struct Wide {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    Wide(std::uint64_t value = 0) : low(value) {}
    explicit operator std::uint64_t() const { return low; }
};

Wide operator+(Wide a, Wide b) {
    Wide sum;
    sum.low = a.low + b.low;
    sum.high = a.high + b.high + (sum.low < a.low ? 1 : 0);
    return sum;
}

Wide& operator+=(Wide& a, Wide b) {
    return a = a + b;
}

Wide operator*(Wide a, Wide b) {
    // The low halves' product whole, from their 32-bit pieces; the rest into the high half.
    const std::uint64_t a0 = a.low & 0xFFFFFFFFu, a1 = a.low >> 32;
    const std::uint64_t b0 = b.low & 0xFFFFFFFFu, b1 = b.low >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    Wide product;
    product.low = middle << 32 | (p00 & 0xFFFFFFFFu);
    product.high =
        p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32) + a.high * b.low + a.low * b.high;
    return product;
}

// a / divisor, 32 bits at a time from the top; the remainder in `rest`.
Wide divide(Wide a, std::uint32_t divisor, std::uint32_t& rest) {
    const std::uint32_t limbs[4] = {
        static_cast<std::uint32_t>(a.high >> 32), static_cast<std::uint32_t>(a.high),
        static_cast<std::uint32_t>(a.low >> 32), static_cast<std::uint32_t>(a.low)};
    std::uint64_t quotient[4] = {0, 0, 0, 0};
    std::uint64_t remainder = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t part = remainder << 32 | limbs[i];
        quotient[i] = part / divisor;
        remainder = part % divisor;
    }
    rest = static_cast<std::uint32_t>(remainder);
    Wide result;
    result.high = quotient[0] << 32 | quotient[1];
    result.low = quotient[2] << 32 | quotient[3];
    return result;
}

Wide operator/(Wide a, std::uint32_t divisor) {
    std::uint32_t rest = 0;
    return divide(a, divisor, rest);
}

Wide& operator/=(Wide& a, std::uint32_t divisor) {
    return a = a / divisor;
}

std::uint32_t operator%(Wide a, std::uint32_t divisor) {
    std::uint32_t rest = 0;
    divide(a, divisor, rest);
    return rest;
}

bool operator==(Wide a, Wide b) {
    return a.high == b.high && a.low == b.low;
}

bool operator!=(Wide a, Wide b) {
    return !(a == b);
}

bool operator<=(Wide a, Wide b) {
    return a.high != b.high ? a.high < b.high : a.low <= b.low;
}
#endif

std::wstring wideText(Wide value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// png_filtered_size: the bytes the IDAT stream must inflate to, each row's filter byte and
// its samples, at `width` x `height` in the layout's depth and colour type (an unknown type
// counted as one channel) and its interlacing (Adam7 only for an interlace byte of 1).
Wide layoutRowsSize(const facts::PngFacts& layout, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t channels = layout.colour == 2   ? 3
                                   : layout.colour == 4 ? 2
                                   : layout.colour == 6 ? 4
                                                        : 1;
    const Wide bits = Wide{layout.depth} * channels;
    auto rows = [bits](Wide w, Wide h) -> Wide {
        return w == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
    };
    if (!layout.interlaced) {
        return rows(width, height);
    }
    Wide total = 0;
    for (int p = 0; p < 7; ++p) {
        total += rows(passSize(width, p, true), passSize(height, p, false));
    }
    return total;
}

// check_png_can_hold: Deflate gives at most 1032 bytes for each byte it reads.
std::wstring heldRefusal(const facts::PngFacts& layout, std::uint32_t width, std::uint32_t height,
                         std::uint64_t compressed, const std::wstring& what) {
    const Wide expected = layoutRowsSize(layout, width, height);
    if (expected <= Wide{1032} * compressed + 64) {
        return L"";
    }
    return what + L" ends early: " + std::to_wstring(compressed) + L" bytes of it can't hold the " +
           wideText(expected) + L" bytes of its rows (a truncated file?)";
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
        if (!platform::seekTo(file, at + done) || std::fread(buffer, 1, n, file) != n) {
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
    if (platform::seekTo(file, end)) {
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

// Pillow's decoding of `runs` (its ZipDecode): empty when it takes them, else its words.
// Pillow reads each chunk in pieces of 64 KiB, and inflates each piece a row at a time,
// the output bounded by what is left of the row (so that a row's bytes may come out only
// with the next piece): an error zlib meets ends it; a row made whole is checked for its
// filter (PNG's five); the last row, or a stream that ends as a row is made whole, ends
// the decoding well. A stream that ends within a row waits for more, which the chunks
// never give.
std::wstring pillowRead(std::FILE* file, const Run* runs, std::size_t count,
                        const facts::PngFacts& png, std::uint32_t width, std::uint32_t height,
                        bool interlaced, const std::wstring& end, bool& inLoop) {
    RowWalk walk{width, height, bitsPerPixel(png), interlaced};
    if (!walk.next()) {
        return L""; // no rows at all (a frame of no pixels: Pillow decodes none)
    }
    std::uint64_t inRow = 0; // bytes of the current row so far
    std::uint8_t filter = 0; // the current row's filter byte
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return L"out of memory error when reading image file";
    }
    static thread_local std::uint8_t input[1 << 16], output[1 << 16];
    enum { Going, Taken, Stuck, Broken, Memory, Configuration, Unrecognized } outcome = Going;
    auto take = [&](std::uint8_t* bytes, std::size_t n) {
        z.next_in = bytes;
        z.avail_in = static_cast<uInt>(n);
        while (z.avail_in > 0) {
            // (A row longer than the buffer in calls of the buffer's size: zlib stops and
            // goes on alike.)
            const std::uint64_t left = walk.rowLength - inRow;
            z.next_out = output;
            z.avail_out = static_cast<uInt>(left < sizeof output ? left : sizeof output);
            const int result = inflate(&z, Z_NO_FLUSH);
            if (result < 0) {
                outcome = result == Z_DATA_ERROR  ? Broken
                          : result == Z_MEM_ERROR ? Memory
                                                  : Configuration;
                return false;
            }
            const auto produced = static_cast<std::uint64_t>(z.next_out - output);
            if (inRow == 0 && produced > 0) {
                filter = output[0];
            }
            inRow += produced;
            if (inRow < walk.rowLength) {
                if (result != Z_OK) {
                    outcome = Stuck; // a stream ended (or asking a dictionary) within a row
                    return false;
                }
                continue;
            }
            if (filter > 4) {
                outcome = Unrecognized;
                return false;
            }
            inRow = 0;
            if (!walk.next() || result == Z_STREAM_END) {
                outcome = Taken;
                return false;
            }
        }
        return true;
    };
    for (std::size_t i = 0; i < count && outcome == Going; ++i) {
        if (!readPieces(file, runs[i].at, runs[i].length, sizeof input, input, take)) {
            break;
        }
    }
    inflateEnd(&z);
    inLoop = outcome == Going || outcome == Stuck; // raised before load_end, not after it
    switch (outcome) {
    case Taken:
        return L"";
    case Broken:
        return L"broken data stream when reading image file";
    case Memory:
        return L"out of memory error when reading image file";
    case Configuration:
        return L"bad configuration when reading image file";
    case Unrecognized:
        return L"unrecognized data stream contents when reading image file";
    default: // the chunks ended first
        if (!end.empty()) {
            return end;
        }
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

// --- Pillow's chunk handlers: what each raises, before the first IDAT (as the picture is
// opened) and after the rows (load_end, which reads on to IEND).

// What Pillow reads of the picture as it goes: its mode's kind, its size, the fcTL and
// fdAT chunks' numbers.
struct Handlers {
    std::uint8_t depth = 0, colour = 0; // the last IHDR's (Pillow's mode)
    bool sized = false;                 // an IHDR was read
    std::uint32_t width = 0, height = 0;
    bool numbered = false; // an fcTL or fdAT was read, numbered `last`
    std::uint32_t last = 0;
    bool counted = false; // an acTL Pillow takes, claiming `frames`
    std::uint32_t frames = 0;
    bool framed = false; // an fcTL was read: its rectangle is the rows' size ("bbox")
    std::uint32_t frameWidth = 0, frameHeight = 0;
};

// Python's words for struct's unpack_from past a buffer's end.
std::wstring unpackWords(std::uint32_t need, std::uint32_t offset, std::uint32_t size) {
    return L"unpack_from requires a buffer of at least " + std::to_wstring(offset + need) +
           L" bytes for unpacking " + std::to_wstring(need) + L" bytes at offset " +
           std::to_wstring(offset) + L" (actual buffer size is " + std::to_wstring(size) + L")";
}

// The first byte `value` in the file from `at` to `end`, or `end`.
std::uint64_t findByte(source::File& file, std::uint64_t at, std::uint64_t end,
                       std::uint8_t value) {
    std::uint8_t piece[4096];
    while (at < end) {
        const std::size_t n =
            end - at < sizeof piece ? static_cast<std::size_t>(end - at) : sizeof piece;
        if (!source::readAt(file, at, piece, n)) {
            return end;
        }
        const void* found = std::memchr(piece, value, n);
        if (found != nullptr) {
            return at + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(found) - piece);
        }
        at += n;
    }
    return end;
}

// Pillow's _safe_zlib_decompress of the bytes from `at` to `end`: whether they inflate past
// its limit of 1 MiB with input left ("Decompressed Data Too Large"); zlib's errors it
// ignores.
bool inflatesPastLimit(source::File& file, std::uint64_t at, std::uint64_t end) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return false;
    }
    std::uint8_t piece[4096], out[4096];
    std::uint64_t produced = 0;
    bool past = false, done = false;
    while (!done && at < end) {
        const std::size_t n =
            end - at < sizeof piece ? static_cast<std::size_t>(end - at) : sizeof piece;
        if (!source::readAt(file, at, piece, n)) {
            break;
        }
        at += n;
        z.next_in = piece;
        z.avail_in = static_cast<uInt>(n);
        while (z.avail_in > 0 && !done) {
            const std::uint64_t room = (std::uint64_t{1} << 20) - produced;
            if (room == 0) {
                past = true; // output at the limit, input left
                done = true;
                break;
            }
            z.next_out = out;
            z.avail_out = static_cast<uInt>(room < sizeof out ? room : sizeof out);
            const int result = inflate(&z, Z_SYNC_FLUSH);
            produced += static_cast<std::uint64_t>(z.next_out - out);
            done = result != Z_OK;
        }
    }
    inflateEnd(&z);
    return past;
}

// What Pillow's handler raises for the chunk at `at` (its header in `head`), or empty;
// `valueError` when it is a ValueError (which opening passes on: the others make the file
// no picture of Pillow's).
std::wstring handlerRaises(source::File& file, const std::uint8_t* head, std::uint64_t at,
                           Handlers& h, bool& valueError) {
    const std::uint32_t length = bigU32(head);
    const std::uint8_t* type = head + 4;
    const std::uint64_t body = at + 8, end = body + length;
    auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    auto value = [&valueError](const wchar_t* words) {
        valueError = true;
        return std::wstring(words);
    };
    valueError = false;
    std::uint8_t b[26] = {};
    const std::size_t known = length < sizeof b ? length : sizeof b;
    if (known > 0 && !source::readAt(file, body, b, known)) {
        return L"";
    }
    if (is("IHDR")) {
        if (length < 13) {
            return value(L"Truncated IHDR chunk");
        }
        h.sized = true;
        h.width = bigU32(b);
        h.height = bigU32(b + 4);
        if (pillowReads(b[8], b[9])) {
            h.depth = b[8];
            h.colour = b[9];
        }
        if (b[11] != 0) {
            return L"unknown filter category";
        }
    } else if (is("tRNS") && h.depth != 0 && (h.colour == 0 || h.colour == 2)) {
        // i16 of the grey, or of R, G and B in turn.
        const std::uint32_t values = h.colour == 0 ? 1 : 3;
        for (std::uint32_t v = 0; v < values; ++v) {
            if (length < 2 * v + 2) {
                return unpackWords(2, 2 * v, length);
            }
        }
    } else if (is("gAMA") && length < 4) {
        return unpackWords(4, 0, length);
    } else if (is("cHRM") && length % 4 != 0) {
        // Its values unpacked as whole 4-byte ones, from all its bytes.
        return L"unpack requires a buffer of " + std::to_wstring(length / 4 * 4) + L" bytes";
    } else if (is("sRGB") && length < 1) {
        return value(L"Truncated sRGB chunk");
    } else if (is("pHYs") && length < 9) {
        return value(L"Truncated pHYs chunk");
    } else if (is("acTL")) {
        if (length < 8) {
            return value(L"APNG contains truncated acTL chunk");
        }
        // A second acTL, or a count of none or past 2^31, leaves no animation.
        const std::uint32_t frames = bigU32(b);
        if (h.counted) {
            h.counted = false;
        } else if (frames != 0 && frames <= 0x80000000u) {
            h.counted = true;
            h.frames = frames;
        }
    } else if (is("fcTL") || is("fdAT")) {
        const bool control = is("fcTL");
        if (length < (control ? 26u : 4u)) {
            return value(control ? L"APNG contains truncated fcTL chunk"
                                 : L"APNG contains truncated fDAT chunk");
        }
        // Its number follows the one before (an fcTL's may be 0 first).
        const std::uint32_t number = bigU32(b);
        const bool follows =
            h.numbered ? h.last != ~0u && number == h.last + 1 : control && number == 0;
        if (!follows) {
            return L"APNG contains frame sequence errors";
        }
        h.numbered = true;
        h.last = number;
        if (control && (!h.sized || std::uint64_t{bigU32(b + 12)} + bigU32(b + 4) > h.width ||
                        std::uint64_t{bigU32(b + 16)} + bigU32(b + 8) > h.height)) {
            return L"APNG contains invalid frames";
        }
        if (control) {
            h.framed = true;
            h.frameWidth = bigU32(b + 4);
            h.frameHeight = bigU32(b + 8);
        }
    } else if (is("iCCP")) {
        // The name, a 0, the compression method, the profile; with no 0, the last byte is
        // taken for the method.
        if (length == 0) {
            return L"index out of range";
        }
        const std::uint64_t zero = findByte(file, body, end, 0);
        std::uint8_t method = 0;
        const std::uint64_t methodAt = zero < end ? zero : end - 1;
        source::readAt(file, methodAt, &method, 1);
        if (method != 0) {
            return L"Unknown compression method " + std::to_wstring(method) + L" in iCCP chunk";
        }
        if (inflatesPastLimit(file, zero < end ? zero + 2 : body + 1, end)) {
            return value(L"Decompressed Data Too Large");
        }
    } else if (is("zTXt")) {
        const std::uint64_t zero = findByte(file, body, end, 0);
        if (zero + 1 < end) {
            std::uint8_t method = 0;
            source::readAt(file, zero + 1, &method, 1);
            if (method != 0) {
                return L"Unknown compression method " + std::to_wstring(method) + L" in zTXt chunk";
            }
            if (inflatesPastLimit(file, zero + 2, end)) {
                return value(L"Decompressed Data Too Large");
            }
        }
    } else if (is("iTXt")) {
        // Keyword, 0, compressed flag, method, language, 0, translated keyword, 0, text.
        const std::uint64_t zero = findByte(file, body, end, 0);
        if (zero < end && end - zero - 1 >= 2) {
            std::uint8_t flags[2];
            source::readAt(file, zero + 1, flags, 2);
            const std::uint64_t language = findByte(file, zero + 3, end, 0);
            const std::uint64_t keyword =
                language < end ? findByte(file, language + 1, end, 0) : end;
            if (keyword < end && flags[0] != 0 && flags[1] == 0 &&
                inflatesPastLimit(file, keyword + 1, end)) {
                return value(L"Decompressed Data Too Large");
            }
        }
    }
    return L"";
}

// Pillow's own refusals of the chunks before the first IDAT, in its words, or empty; the
// last IHDR's fields into `ihdr`, the fcTL chunks' numbering into `state`.
std::wstring openRefusal(source::File& file, State& state) {
    const std::wstring notPicture = L"not a picture that Pillow can read";
    Handlers h;
    bool header = false, interlaced = false;
    std::vector<std::uint8_t> palette;
    for (std::uint64_t at = 8;;) {
        std::uint8_t head[8];
        if (!source::readAt(file, at, head, 8)) {
            return notPicture; // no IDAT: Pillow's chunk reader fails
        }
        const std::uint8_t* type = head + 4;
        if (!(isWordByte(type[0]) && isWordByte(type[1]) && isWordByte(type[2]) &&
              isWordByte(type[3]))) {
            return notPicture;
        }
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        const bool fdat = std::memcmp(type, "fdAT", 4) == 0;
        if (std::memcmp(type, "IHDR", 4) == 0 && bigU32(head) >= 13) {
            header = source::readAt(file, at + 8, state.ihdr, 13);
            interlaced = interlaced || (header && state.ihdr[12] != 0);
        }
        if (std::memcmp(type, "PLTE", 4) == 0 && h.colour == 3 && h.depth != 0) {
            // Pillow's palette: the last PLTE read in palette mode (entries past 256 unused).
            const std::uint32_t length = bigU32(head) < 768 ? bigU32(head) : 768;
            palette.resize(length / 3 * 3);
            if (!source::readAt(file, at + 8, palette.data(), palette.size())) {
                palette.clear();
            }
        }
        bool valueError = false;
        const std::wstring raised = handlerRaises(file, head, at, h, valueError);
        if (!raised.empty()) {
            return valueError ? raised : notPicture;
        }
        if (fdat) {
            state.rowsAt = at; // an fdAT Pillow takes: its rows are the picture's
            break;
        }
        at += 12 + std::uint64_t{bigU32(head)}; // within the file: facts checked every chunk
    }
    state.numbered = h.numbered;
    state.lastNumber = h.last;
    // Pillow's animation: its frames, and the default image if no fcTL came before it.
    state.pillowAnimated = h.counted && std::uint64_t{h.frames} + (h.framed ? 0 : 1) > 1;
    state.pillow = state.png;
    state.pillow.width = bigU32(state.ihdr);
    state.pillow.height = bigU32(state.ihdr + 4);
    state.pillow.depth = h.depth;
    state.pillow.colour = h.colour;
    state.pillow.interlaced = interlaced;
    state.pillow.palette = palette;
    // A frame is wrapped with the last IHDR anywhere: its interlace byte is the one read
    // here, unless an IHDR after the rows changed the picture.
    const facts::PngFacts& last = state.png;
    const bool sameHeader = last.width == state.pillow.width &&
                            last.height == state.pillow.height && last.depth == state.ihdr[8] &&
                            last.colour == state.ihdr[9] &&
                            last.interlaced == (state.ihdr[12] == 1);
    state.framesInterlaced = sameHeader ? state.ihdr[12] != 0 : last.interlaced;
    state.rowsWidth = h.framed ? h.frameWidth : bigU32(state.ihdr);
    state.rowsHeight = h.framed ? h.frameHeight : bigU32(state.ihdr + 4);
    const std::uint32_t width = bigU32(state.ihdr), height = bigU32(state.ihdr + 4);
    if (!header || h.depth == 0 || width == 0 || height == 0) {
        return notPicture;
    }
    return L"";
}

// A tRNS Pillow reads after the rows, which the page's transparency becomes (the handler
// has checked its length): a palette's alphas, a grey, or R, G and B.
void takeTransparency(source::File& file, std::uint64_t at, std::uint32_t length,
                      facts::PngFacts& pillow) {
    std::uint8_t values[256];
    const std::uint32_t count = length < sizeof values ? length : sizeof values;
    if (!source::readAt(file, at, values, count)) {
        return;
    }
    if (pillow.colour == 3) {
        pillow.paletteAlpha.assign(values, values + count);
    } else if (pillow.colour == 0 || pillow.colour == 2) {
        pillow.transparentColour = true;
        for (std::uint32_t c = 0; c < (pillow.colour == 0 ? 1u : 3u); ++c) {
            pillow.transparent[c] =
                static_cast<std::uint16_t>(values[2 * c] << 8 | values[2 * c + 1]);
        }
    }
}

// What Pillow's load_end raises as it reads the chunks after the default image's rows, up
// to IEND (or an animation's next fcTL), or empty; a tRNS it reads there is the page's.
std::wstring afterRowsRaises(const std::string& path, State& state) {
    if (!state.followingEnd.empty()) {
        return state.followingEnd; // an fdAT it refuses, met there if not before
    }
    if (state.following.empty()) {
        return L"";
    }
    source::File file;
    if (!source::open(path, file)) {
        return L"";
    }
    Handlers h;
    h.depth = state.pillow.depth;
    h.colour = state.pillow.colour;
    h.sized = true;
    h.width = state.pillow.width;
    h.height = state.pillow.height;
    h.numbered = state.followingNumbered;
    h.last = state.followingLast;
    const bool animated = state.pillowAnimated;
    std::wstring raised;
    const Run& lastRun = state.following.back();
    for (std::uint64_t at = lastRun.at + lastRun.length + 4; raised.empty();) {
        std::uint8_t head[8];
        if (!source::readAt(file, at, head, 8) || !(isWordByte(head[4]) && isWordByte(head[5]) &&
                                                    isWordByte(head[6]) && isWordByte(head[7]))) {
            break; // its chunk reader fails, and the reading ends there
        }
        const std::uint32_t length = bigU32(head);
        if (std::memcmp(head + 4, "IEND", 4) == 0 ||
            (animated && std::memcmp(head + 4, "fcTL", 4) == 0)) {
            break;
        }
        if (at + 12 + std::uint64_t{length} > file.size) {
            break; // (past IEND: facts checked the chunks before it)
        }
        bool valueError = false;
        raised = handlerRaises(file, head, at, h, valueError);
        if (raised.empty() && std::memcmp(head + 4, "tRNS", 4) == 0) {
            takeTransparency(file, at + 8, length, state.pillow);
        }
        std::uint8_t phys[9];
        if (raised.empty() && std::memcmp(head + 4, "pHYs", 4) == 0 &&
            source::readAt(file, at + 8, phys, 9) && phys[8] == 1) {
            // The resolution Pillow keeps for the pages after the first.
            state.laterResolution = {facts::perMetre(bigU32(phys) * 0.0254),
                                     facts::perMetre(bigU32(phys + 4) * 0.0254)};
        }
        at += 12 + std::uint64_t{length};
    }
    source::close(file);
    return raised;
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

// The runs of compressed rows: a frame's fdAT bodies, or every IDAT chunk's.
std::vector<Run> runsOf(const std::vector<facts::PngData>& data) {
    std::vector<Run> runs;
    for (const facts::PngData& piece : data) {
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
bool begin(Decoding& d, const std::string& path, const facts::PngFacts& png, bool interlaced,
           const std::vector<Run>& runs, std::uint32_t width, std::uint32_t height) {
    d.stream.file = platform::openForReading(path); // by its UTF-16 name on Windows
    if (d.stream.file == nullptr) {
        std::snprintf(d.message, sizeof d.message, "the file can't be opened again");
        d.troubled = true;
        return false;
    }
    writeHead(d.stream, png, interlaced, width, height);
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
    const facts::PngFacts& png = state.pillow; // as Pillow decodes it
    const facts::PngFacts& layout = state.png; // as the checks read it
    const std::uint32_t width = png.width, height = png.height;
    reason =
        heldRefusal(layout, layout.width, layout.height, layout.idatBytes, L"the PNG's pixel data");
    if (!reason.empty()) {
        return false;
    }
    const std::vector<Run>& following = state.following;
    if (following.empty()) {
        reason = L"cannot load this image"; // Pillow met IEND before any rows
        return false;
    }
    const bool interlaced = png.interlaced;
    Decoding d;
    bool ok = begin(d, picture.path, png, interlaced, following, width, height);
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
    // The chunks after the rows, read first: a tRNS there is the page's; what they raise
    // comes after the decoder's own end.
    const std::wstring after = afterRowsRaises(picture.path, state);
    const samples::Layout kind = layoutOf(png);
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
                samples::bandToBits(kind, d.rows, d.rowBytes, top, rows, page.bits);
            }
        }
    }
    const bool whole = d.rowsDecoded == rowsToDecode(width, height, interlaced);
    if (d.troubled && d.stream.file == nullptr) {
        reason = libpngRefusal(d);
        return false;
    }
    // Pillow's words first (its decoding fails the page, and the chunks after the rows are
    // read before a decoder's error is raised), then the check's.
    bool inLoop = false;
    if (d.troubled) {
        reason = pillowRead(d.stream.file, following.data(), following.size(), png, state.rowsWidth,
                            state.rowsHeight, interlaced, state.followingEnd, inLoop);
    }
    if (!inLoop) {
        reason = after.empty() ? reason : after;
    }
    if (!reason.empty()) {
        finish(d);
        return false;
    }
    // The check reads every IDAT chunk (and no other): where Pillow's rows are not those, a
    // stream libpng took whole says nothing of it.
    const std::vector<Run> all = runsOf(layout.idat);
    bool sameRows = all.size() == following.size();
    for (std::size_t i = 0; sameRows && i < all.size(); ++i) {
        sameRows = all[i].at == following[i].at && all[i].length == following[i].length;
    }
    if (d.troubled || !sameRows) {
        // (Within 64 bits: the held check bounds it by the data's size.)
        reason = checkData(
            d.stream.file, all.data(), all.size(),
            static_cast<std::uint64_t>(layoutRowsSize(layout, layout.width, layout.height)),
            L"the PNG's pixel data");
    }
    if (!reason.empty()) {
        finish(d);
        return false;
    }
    if (d.troubled) {
        if (reason.empty() && !whole) {
            reason = libpngRefusal(d);
        }
        if (!reason.empty()) {
            finish(d);
            return false;
        }
        if (!ok && !interlaced) {
            // The rows libpng read before it stopped at the end: the last band is whole.
            samples::bandToBits(kind, d.rows, d.rowBytes, height - (height - 1) % band - 1,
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
            samples::bandToBits(kind, at, d.rowBytes, top, rows, page.bits);
        }
    }
    finish(d);
    if (png.colour == 3 && largest >= layout.paletteEntries) {
        reason = L"its pixels use palette index " + std::to_wstring(largest) + L", past the " +
                 std::to_wstring(layout.paletteEntries) +
                 L" entries of its palette (a damaged PNG)";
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
    const std::vector<Run> runs = runsOf(frame.fromIdat ? png.idat : frame.data);
    const std::wstring what = L"its frame " + std::to_wstring(index + 1) + L"'s pixel data";
    reason = heldRefusal(png, frame.width, frame.height, sumOf(runs), what);
    if (!reason.empty()) {
        return false;
    }
    const bool interlaced = state.framesInterlaced;
    Decoding d;
    bool ok = begin(d, picture.path, png, interlaced, runs, frame.width, frame.height);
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
            static_cast<std::uint64_t>(layoutRowsSize(png, frame.width, frame.height)), what);
        if (reason.empty()) {
            bool inLoop = false;
            reason = pillowRead(d.stream.file, runs.data(), runs.size(), png, frame.width,
                                frame.height, interlaced, L"", inLoop);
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
    apng::Bytes rgba;
    if (!apng::beginFrame(state.canvas, state.png, index) ||
        !apng::allocateBytes(rgba, std::uint64_t{frame.width} * frame.height * 4)) {
        reason = memoryRefusal(state.png.width, state.png.height);
        return false;
    }
    const bool decoded = decodeFrame(picture, state, index, rgba.data, reason);
    if (decoded) {
        apng::drawFrame(state.canvas, state.png, index, rgba.data);
    }
    apng::freeBytes(rgba);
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
    page.resolution = index == 0 ? state.page.resolution : state.laterResolution;
    std::uint32_t shownWidth = 0, shownHeight = 0;
    const facts::PngFacts& shown = index == 0 ? state.pillow : state.png; // Pillow's size first
    rule::shownSize(page.orientation, shown.width, shown.height, shownWidth, shownHeight);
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

// The chunks of rows Pillow reads one after another from the first IDAT: IDAT and DDAT
// whole, fdAT past a number that must follow the last fcTL's (or fdAT's) number.
void readFollowing(source::File& file, State& state) {
    if (state.png.idat.empty() && state.rowsAt == 0) {
        return;
    }
    bool numbered = state.numbered;
    std::uint32_t last = state.lastNumber;
    state.followingNumbered = numbered;
    state.followingLast = last;
    std::uint64_t at = state.rowsAt != 0 ? state.rowsAt : state.png.idat.front().at - 8;
    if (state.rowsAt != 0) { // its number read as the picture was opened
        std::uint8_t head[8];
        if (!source::readAt(file, at, head, 8)) {
            return;
        }
        state.following.push_back({at + 12, bigU32(head) - 4});
        at += 12 + std::uint64_t{bigU32(head)};
    }
    for (;;) {
        std::uint8_t head[12];
        if (!source::readAt(file, at, head, 8)) {
            return;
        }
        const std::uint32_t length = bigU32(head);
        const bool fdat = std::memcmp(head + 4, "fdAT", 4) == 0;
        if (!fdat && std::memcmp(head + 4, "IDAT", 4) != 0 &&
            std::memcmp(head + 4, "DDAT", 4) != 0) {
            return;
        }
        if (at + 12 + std::uint64_t{length} > file.size) {
            return; // (past IEND: the end of the file ends the rows)
        }
        if (!fdat) {
            state.following.push_back({at + 8, length});
        } else if (length < 4) {
            state.followingEnd = L"APNG contains truncated fDAT chunk";
            return;
        } else {
            if (!source::readAt(file, at + 8, head + 8, 4)) {
                return;
            }
            const std::uint32_t number = bigU32(head + 8);
            if (!numbered || last == ~0u || number != last + 1) {
                state.followingEnd = L"APNG contains frame sequence errors";
                return;
            }
            last = number;
            numbered = true;
            state.following.push_back({at + 12, length - 4});
        }
        at += 12 + std::uint64_t{length};
        state.followingNumbered = numbered;
        state.followingLast = last;
    }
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
    if (reason.empty()) {
        readFollowing(file, *state);
        state->laterResolution = state->page.resolution;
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
