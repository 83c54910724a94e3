// gif.cpp - a GIF's frames, each a page as Pillow 9.4's reader shows it, composited here on
// a canvas of one bit a pixel, their LZW data decoded by lzw.cpp.
//
// The file (all numbers little-endian):
//   "GIF87a" or "GIF89a"; the logical screen: width, height (2 each), flags (bit 7 a global
//   colour table of 2^(1 + bits 0-2) RGB entries follows), background index, aspect (1
//   each); then blocks, each begun by one byte: "!" an extension (a label, then sub-blocks:
//   a length byte and that many bytes, 0 ending them; label F9 the graphic control: flags
//   (bit 0 a transparent index, bits 2-4 the disposal), delay (2), transparent index (1);
//   FE a comment; FF an application's), "," an image descriptor (left, top, width, height
//   (2 each), flags (bit 7 a local colour table as the global one's, bit 6 interlaced),
//   the table, the LZW minimum code size (1), the data's sub-blocks), ";" the end. Any
//   other byte between blocks is stepped over.
//
// The road, Pillow's own (GifImagePlugin 9.4): the blocks are walked as it walks them, in
// its order, its errors in its words (a frame it can't read refused as Python words the
// failure); the page is the screen grown to hold the first frame; a palette that is the
// identity ramp is none (grey). The first frame is palette indices ("P", or "L" without
// a palette) over the transparent index (else index 0); each later frame is drawn over
// what the one before left as RGB (RGBA when the first frame has a transparent index) or,
// without a palette, still as grey. Disposal 2 puts the frame's rectangle back to the
// transparent colour, else the background; 3 (and 4 to 7) to what was under it; a frame
// naming none keeps the last one named. The Python converter pads the global palette and
// the first frame's with black; a later frame's own palette is a grey ramp past its
// entries (Pillow 9.4's default palette).
//
// Every pixel is black or white by the rule once it is drawn, whatever is drawn over it
// later (Pillow's later conversions, P to RGB or RGBA, keep each pixel's colour and
// alpha), so the canvas holds a bit a pixel: a 65535 x 65535 screen is half a gigabyte,
// not 16. One canvas is kept twice: a first frame of an identity palette of its own over a
// global palette, which Pillow shows grey but holds as indices that a later frame may show
// through the global palette.
#include "lzw.h"
#include "picture.h"
#include "source.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace picture {
namespace {

// One frame as Pillow's walk through the blocks finds it.
struct Frame {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int transparency = -1;      // the graphic control's index, or -1
    std::uint32_t disposal = 0; // the graphic control's, 0 when it names none
    bool local = false;         // a local colour table
    bool localNeeded = false;   // ... that is not the identity ramp
    std::uint64_t paletteAt = 0;
    std::uint32_t paletteBytes = 0; // as read (short at the file's end)
    int bits = 0;                   // the LZW minimum code size
    std::uint64_t dataAt = 0;       // the first sub-block
};

enum class Mode { Palette, Grey, Rgb, Rgba }; // Pillow's "P", "L", "RGB", "RGBA"

// A palette as a frame's colours: `bytes` RGB bytes, and what lies past them.
struct Colours {
    std::uint8_t rgb[768] = {};
    std::uint32_t bytes = 0; // 0 with `grey`: the indices are grey levels
    bool grey = false;
};

struct Gif {
    source::File file;
    facts::ByteSource bytes{};
    // The frames are walked once to count them, and again one by one as they are drawn
    // (none is kept: a file of 12-byte frames has millions).
    std::uint32_t frames = 0;
    Frame first;                         // the first frame, which makes the page
    std::uint64_t blocks = 0;            // the first block after the screen (and its table)
    std::uint64_t cursor = 0;            // the block after the last frame drawn
    Frame frame;                         // the frame being drawn
    std::uint32_t width = 0, height = 0; // the page: the screen grown to the first frame
    bool globalNeeded = false;           // a global table that is not the identity ramp
    std::uint8_t global[768] = {};       // padded with black (the Python converter's)
    std::uint32_t globalBytes = 0;       // as read
    int background = -1;                 // with a global table's flag, else -1
    // The canvas, ready for frame `nextFrame`.
    std::uint32_t nextFrame = 0;
    rule::BitPage canvas{0, 0, 0, nullptr};
    Mode mode = Mode::Palette;
    int firstTransparency = -1;       // the first frame's, which Pillow keeps as the picture's
    bool firstWhite[256] = {};        // the first frame's indices by the rule (P and L)
    std::uint32_t disposalMethod = 0; // the last one named
    bool disposePending = false;
    std::uint32_t disposeLeft = 0, disposeTop = 0, disposeWidth = 0, disposeHeight = 0;
    bool disposeFill = false; // the rectangle filled with one bit (else `saved`)
    bool disposeWhite = false;
    rule::BitPage saved{0, 0, 0, nullptr};
    // A first frame whose own palette is the identity ramp, with a global palette: Pillow
    // shows it as grey ("L"), but its memory holds the indices under the global palette,
    // which a later frame of a palette shows ("P"). Until then the canvas is kept twice:
    // as grey (`canvas`) and as the global palette (`hidden`, with `saved` and the fill).
    bool dual = false;
    bool globalWhite[256] = {}; // the global palette padded, the first transparent index white
    rule::BitPage hidden{0, 0, 0, nullptr};
    rule::BitPage savedHidden{0, 0, 0, nullptr};
    bool disposeWhiteHidden = false;
};

// --- Pillow's walk through the blocks.

// Up to `count` bytes at `at`, as a file's read gives them: fewer at its end.
std::size_t readUpTo(Gif& gif, std::uint64_t& at, std::uint8_t* into, std::size_t count) {
    const std::uint64_t left = at < gif.file.size ? gif.file.size - at : 0;
    const std::size_t n = left < count ? static_cast<std::size_t>(left) : count;
    if (n > 0 && !source::readAt(gif.file, at, into, n)) {
        return 0;
    }
    at += n;
    return n;
}

bool readByte(Gif& gif, std::uint64_t& at, std::uint8_t& byte) {
    return readUpTo(gif, at, &byte, 1) == 1;
}

// Pillow's data(): a sub-block's bytes, or false (None) for a 0 length or the file's end.
bool subBlock(Gif& gif, std::uint64_t& at, std::uint8_t* block, std::size_t& length) {
    std::uint8_t size = 0;
    if (!readByte(gif, at, size) || size == 0) {
        return false;
    }
    length = readUpTo(gif, at, block, size);
    return true;
}

void skipSubBlocks(Gif& gif, std::uint64_t& at) {
    std::uint8_t block[255];
    std::size_t length = 0;
    while (subBlock(gif, at, block, length)) {
    }
}

// Python's words for struct.unpack_from("<H") short of its bytes.
std::wstring shortUnpack(std::size_t offset, std::size_t size) {
    return L"unpack_from requires a buffer of at least " + std::to_wstring(offset + 2) +
           L" bytes for unpacking 2 bytes at offset " + std::to_wstring(offset) +
           L" (actual buffer size is " + std::to_wstring(size) + L")";
}
const wchar_t kIndexError[] = L"index out of range";
const wchar_t kNoneError[] = L"'NoneType' object is not subscriptable";

// Pillow's _is_palette_needed: false for the identity ramp (0 0 0, 1 1 1, ...), compared
// as Python chains the comparisons (a short last entry is an IndexError where reached).
bool paletteNeeded(const std::uint8_t* p, std::size_t size, std::wstring& error) {
    for (std::size_t i = 0; i < size; i += 3) {
        if (i / 3 != p[i]) {
            return true;
        }
        if (i + 1 >= size) {
            error = kIndexError;
            return true;
        }
        if (p[i] != p[i + 1]) {
            return true;
        }
        if (i + 2 >= size) {
            error = kIndexError;
            return true;
        }
        if (p[i + 1] != p[i + 2]) {
            return true;
        }
    }
    return false;
}

enum class Walk { Frame, End, Error };

// The next frame's blocks from `at` (past the last frame's data, already skipped), as
// Pillow's _seek reads them; `index` the frame's number from 0.
Walk walkFrame(Gif& gif, std::uint64_t& at, std::uint32_t index, Frame& frame,
               std::wstring& error) {
    std::uint8_t s = 0;
    if (!readByte(gif, at, s) || s == ';') {
        return Walk::End;
    }
    std::uint8_t block[255];
    std::size_t length = 0;
    for (bool first = true;; first = false) {
        if (!first && (!readByte(gif, at, s) || s == ';')) {
            return Walk::End; // extensions with no frame after them: Pillow's EOFError
        }
        if (s == '!') {
            std::uint8_t label = 0;
            const bool labelled = readByte(gif, at, label);
            const bool some = subBlock(gif, at, block, length);
            if (!labelled) {
                error = kIndexError;
                return Walk::Error;
            }
            if (label == 0xF9) { // graphic control: flags, delay (2), transparent index
                if (!some) {
                    error = kNoneError;
                    return Walk::Error;
                }
                if (length < 1 || ((block[0] & 1) && length < 4)) {
                    error = kIndexError;
                    return Walk::Error;
                }
                if (block[0] & 1) {
                    frame.transparency = block[3];
                }
                if (length < 3) {
                    error = shortUnpack(1, length);
                    return Walk::Error;
                }
                if ((block[0] >> 2) & 7) {
                    frame.disposal = (block[0] >> 2) & 7;
                }
            } else if (label == 0xFE) { // a comment: its sub-blocks read to their end
                while (some && length > 0 && subBlock(gif, at, block, length)) {
                }
                continue;
            } else if (label == 0xFF && index == 0) { // an application's: NETSCAPE2.0 loops
                if (!some) {
                    error = kNoneError;
                    return Walk::Error;
                }
                if (length >= 11 && std::memcmp(block, "NETSCAPE2.0", 11) == 0 &&
                    !subBlock(gif, at, block, length)) {
                    error = L"object of type 'NoneType' has no len()";
                    return Walk::Error;
                }
            }
            skipSubBlocks(gif, at);
        } else if (s == ',') {
            std::uint8_t d[9];
            const std::size_t n = readUpTo(gif, at, d, 9);
            for (std::size_t field = 0; field < 4; ++field) {
                if (n < 2 * field + 2) {
                    error = shortUnpack(2 * field, n);
                    return Walk::Error;
                }
            }
            if (n < 9) {
                error = kIndexError;
                return Walk::Error;
            }
            frame.left = d[0] | d[1] << 8;
            frame.top = d[2] | d[3] << 8;
            frame.width = d[4] | d[5] << 8;
            frame.height = d[6] | d[7] << 8;
            frame.interlaced = (d[8] & 64) != 0;
            if (d[8] & 128) {
                std::uint8_t palette[768];
                frame.local = true;
                frame.paletteAt = at;
                frame.paletteBytes =
                    static_cast<std::uint32_t>(readUpTo(gif, at, palette, 3u << ((d[8] & 7) + 1)));
                frame.localNeeded = paletteNeeded(palette, frame.paletteBytes, error);
                if (!error.empty()) {
                    return Walk::Error;
                }
            }
            std::uint8_t bits = 0;
            if (!readByte(gif, at, bits)) {
                error = kIndexError;
                return Walk::Error;
            }
            frame.bits = bits;
            frame.dataAt = at;
            return Walk::Frame;
        }
    }
}

// The screen and every frame, as Image.open and n_frames read them.
bool walkFile(Gif& gif, std::wstring& reason) {
    std::uint64_t at = 0;
    std::uint8_t screen[13];
    const std::size_t n = readUpTo(gif, at, screen, 13);
    if (n < 11 || (screen[10] & 0x80 && n < 12)) {
        reason = L"not a picture that Pillow can read";
        return false;
    }
    gif.width = screen[6] | screen[7] << 8;
    gif.height = screen[8] | screen[9] << 8;
    if (screen[10] & 0x80) {
        gif.background = screen[11];
        gif.globalBytes =
            static_cast<std::uint32_t>(readUpTo(gif, at, gif.global, 3u << ((screen[10] & 7) + 1)));
        std::wstring error;
        gif.globalNeeded = paletteNeeded(gif.global, gif.globalBytes, error);
        if (!error.empty()) {
            reason = L"not a picture that Pillow can read";
            return false;
        }
    }
    gif.blocks = at;
    for (std::uint32_t index = 0;; ++index) {
        Frame frame;
        std::wstring error;
        const Walk walk = walkFrame(gif, at, index, frame, error);
        if (walk != Walk::Frame && index == 0) {
            // Image.open takes a failure of the first frame as a file of another kind.
            reason = L"not a picture that Pillow can read";
            return false;
        }
        if (walk == Walk::Error) {
            reason = error;
            return false;
        }
        if (walk == Walk::End || index == UINT32_MAX - 1) {
            return true; // (pages are counted in 32 bits: no file holds that many frames)
        }
        if (index == 0 && (std::max(gif.width, frame.left + frame.width) == 0 ||
                           std::max(gif.height, frame.top + frame.height) == 0)) {
            // A page of no pixels: Pillow's ImageFile takes it for no GIF, once opened.
            reason = L"not a picture that Pillow can read";
            return false;
        }
        if (index == 0) {
            gif.first = frame;
        }
        ++gif.frames;
        skipSubBlocks(gif, at);
    }
}

// --- The canvas, a bit a pixel.

void putBit(rule::BitPage& page, std::uint32_t x, std::uint32_t y, bool white) {
    std::uint8_t& byte = page.bits[y * page.stride + x / 8];
    const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
    byte = white ? static_cast<std::uint8_t>(byte | bit) : static_cast<std::uint8_t>(byte & ~bit);
}

bool getBit(const rule::BitPage& page, std::uint32_t x, std::uint32_t y) {
    return (page.bits[y * page.stride + x / 8] >> (7 - x % 8)) & 1;
}

void fillRect(rule::BitPage& page, std::uint32_t left, std::uint32_t top, std::uint32_t width,
              std::uint32_t height, bool white) {
    for (std::uint32_t y = top; y < top + height; ++y) {
        std::uint32_t x = left;
        const std::uint32_t right = left + width;
        for (; x < right && x % 8 != 0; ++x) {
            putBit(page, x, y, white);
        }
        const std::uint32_t whole = (right - x) / 8;
        std::memset(page.bits + y * page.stride + x / 8, white ? 0xFF : 0, whole);
        for (x += whole * 8; x < right; ++x) {
            putBit(page, x, y, white);
        }
    }
}

// A rectangle of `from`'s bits at (fromX, fromY) into `to` at (toX, toY): a byte at a time
// where `to`'s bits are whole bytes (a frame's rectangle may be the whole screen).
void copyRect(const rule::BitPage& from, std::uint32_t fromX, std::uint32_t fromY,
              rule::BitPage& to, std::uint32_t toX, std::uint32_t toY, std::uint32_t width,
              std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* source = from.bits + (fromY + y) * from.stride;
        std::uint32_t x = 0;
        for (; x < width && (toX + x) % 8 != 0; ++x) {
            putBit(to, toX + x, toY + y, getBit(from, fromX + x, fromY + y));
        }
        std::uint8_t* out = to.bits + (toY + y) * to.stride + (toX + x) / 8;
        for (; x + 8 <= width; x += 8) {
            const std::uint32_t at = fromX + x;
            const unsigned shift = at % 8;
            // The 8 bits from `at`: two source bytes when not on a byte (both in the row:
            // its bit at + 7 is).
            *out++ = shift == 0 ? source[at / 8]
                                : static_cast<std::uint8_t>(source[at / 8] << shift |
                                                            source[at / 8 + 1] >> (8 - shift));
        }
        for (; x < width; ++x) {
            putBit(to, toX + x, toY + y, getBit(from, fromX + x, fromY + y));
        }
    }
}

bool allocateBits(rule::BitPage& page, std::uint32_t width, std::uint32_t height) {
    page.width = width;
    page.height = height;
    page.stride = (std::size_t{width} + 7) / 8;
    const std::uint64_t bytes = std::uint64_t{page.stride} * height; // exact in 64 bits
    page.bits = static_cast<std::uint8_t*>(
        bytes <= SIZE_MAX ? std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1)
                          : nullptr);
    return page.bits != nullptr;
}

void freeBits(rule::BitPage& page) {
    std::free(page.bits);
    page.bits = nullptr;
}

bool whiteRgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return !rule::blackRgba(r, g, b, 255, 255);
}

// An index of the first frame ("P", its palette padded with black, or "L"), or drawn later
// on a canvas still "L": white by the rule, the first frame's transparent index white.
bool whiteGrey(const Gif& gif, std::uint32_t index) {
    return static_cast<int>(index) == gif.firstTransparency || 2 * index >= 255;
}

// The colours a later frame is drawn in (Pillow's putpalette of _frame_palette).
void frameColours(Gif& gif, const Frame& frame, Colours& colours) {
    if (frame.local && frame.localNeeded) {
        std::uint64_t at = frame.paletteAt;
        colours.bytes =
            static_cast<std::uint32_t>(readUpTo(gif, at, colours.rgb, frame.paletteBytes));
    } else if (!frame.local && gif.globalNeeded) {
        std::memcpy(colours.rgb, gif.global, 768);
        colours.bytes = 768;
    } else {
        colours.grey = true;
    }
}

// Index `i` drawn in a later frame's colours: past a palette's entries, Pillow's grey ramp.
void colourOf(const Colours& colours, std::uint32_t i, std::uint32_t rgb[3]) {
    if (!colours.grey && 3 * i + 3 <= colours.bytes) {
        rgb[0] = colours.rgb[3 * i];
        rgb[1] = colours.rgb[3 * i + 1];
        rgb[2] = colours.rgb[3 * i + 2];
    } else {
        rgb[0] = rgb[1] = rgb[2] = i;
    }
}

// --- Drawing a frame's rows (the LZW decoder's sink).

struct Drawing {
    Gif* gif;
    const Frame* frame;
    bool white[256]; // each index as it is drawn
    bool kept[256];  // each index that leaves the canvas under it (a transparent one)
    bool dual;       // also drawn on the hidden canvas, as the global palette has it
};

void drawRow(void* context, std::uint32_t y, const std::uint8_t* row) {
    Drawing& drawing = *static_cast<Drawing*>(context);
    const Frame& frame = *drawing.frame;
    Gif& gif = *drawing.gif;
    for (std::uint32_t x = 0; x < frame.width; ++x) {
        if (!drawing.kept[row[x]]) {
            putBit(gif.canvas, frame.left + x, frame.top + y, drawing.white[row[x]]);
            if (drawing.dual) {
                putBit(gif.hidden, frame.left + x, frame.top + y, gif.globalWhite[row[x]]);
            }
        }
    }
}

// The first frame's palette ("P", padded with black) or none ("L"), and its indices.
void firstIndices(Gif& gif, const Frame& frame) {
    std::uint8_t rgb[768] = {};
    std::uint32_t bytes = 0;
    bool palette = false;
    if (frame.local) {
        palette = frame.localNeeded; // an identity ramp of its own: grey, whatever the global
        std::uint64_t at = frame.paletteAt;
        bytes =
            palette ? static_cast<std::uint32_t>(readUpTo(gif, at, rgb, frame.paletteBytes)) : 0;
    } else if (gif.globalNeeded) {
        palette = true;
        std::memcpy(rgb, gif.global, 768);
        bytes = 768;
    }
    gif.mode = palette ? Mode::Palette : Mode::Grey;
    gif.firstTransparency = frame.transparency;
    gif.dual = frame.local && !frame.localNeeded && gif.globalNeeded;
    for (std::uint32_t i = 0; i < 256; ++i) {
        gif.globalWhite[i] =
            static_cast<int>(i) == frame.transparency ||
            whiteRgb(gif.global[3 * i], gif.global[3 * i + 1], gif.global[3 * i + 2]);
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        if (palette) {
            const bool inside = 3 * i + 3 <= bytes;
            gif.firstWhite[i] = static_cast<int>(i) == frame.transparency ||
                                (inside && whiteRgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
        } else {
            gif.firstWhite[i] = whiteGrey(gif, i);
        }
    }
}

// What the frame's disposal will put back before the next frame, recorded (Pillow's
// self.dispose); false with the refusal Pillow meets making it.
bool recordDisposal(Gif& gif, std::uint32_t index, const Frame& frame, std::wstring& reason) {
    if (frame.disposal != 0) {
        gif.disposalMethod = frame.disposal;
    }
    gif.disposeLeft = frame.left;
    gif.disposeTop = frame.top;
    gif.disposeWidth = frame.width;
    gif.disposeHeight = frame.height;
    const int t = frame.transparency;
    if (gif.disposalMethod < 2) {
        gif.disposePending = false;
        return true;
    }
    const bool previous = gif.disposalMethod > 2; // 3, and 4 to 7 as Pillow takes them
    const bool inside =
        frame.left + frame.width <= gif.width && frame.top + frame.height <= gif.height;
    if (previous && index > 0 && !inside) {
        gif.disposePending = false; // a frame past the page, which is refused next
        return true;
    }
    if (previous && index > 0) { // what is under the frame, kept
        freeBits(gif.saved);
        if (!allocateBits(gif.saved, frame.width, frame.height)) {
            reason = memoryRefusal(gif.width, gif.height);
            return false;
        }
        freeBits(gif.savedHidden);
        if (gif.dual && !allocateBits(gif.savedHidden, frame.width, frame.height)) {
            reason = memoryRefusal(gif.width, gif.height);
            return false;
        }
        copyRect(gif.canvas, frame.left, frame.top, gif.saved, 0, 0, frame.width, frame.height);
        if (gif.dual) {
            copyRect(gif.hidden, frame.left, frame.top, gif.savedHidden, 0, 0, frame.width,
                     frame.height);
        }
        gif.disposeFill = false;
        gif.disposePending = true;
        return true;
    }
    if (previous && t < 0) { // the first frame's: nothing under it yet
        return true;         // (Pillow keeps what it had: none, after its rewind)
    }
    gif.disposeFill = true;
    gif.disposePending = true;
    if (gif.mode == Mode::Palette || gif.mode == Mode::Grey) {
        // A palette index: the first frame's (its transparent one white), or a later one on
        // a grey canvas (where Pillow still keeps the first frame's transparent index).
        int fill = gif.mode == Mode::Grey && gif.firstTransparency >= 0 && index > 0
                       ? gif.firstTransparency
                       : t;
        if (fill < 0) {
            fill = gif.background >= 0 ? gif.background : 0;
            if (index > 0 && gif.globalNeeded &&
                static_cast<std::uint32_t>(fill) >= gif.globalBytes / 3) {
                fill = 0; // the Python converter's keep_gif_background_in_palette
            }
        }
        gif.disposeWhite = index == 0 ? gif.firstWhite[fill] : whiteGrey(gif, fill);
        gif.disposeWhiteHidden = gif.globalWhite[fill];
        return true;
    }
    // An RGB canvas: the colour Pillow's _rgb gives, as a tuple of what the palette holds.
    Colours colours;
    frameColours(gif, frame, colours);
    int fill = t;
    if (fill < 0) {
        fill = gif.background >= 0 ? gif.background : 0;
        if (gif.globalNeeded && static_cast<std::uint32_t>(fill) >= gif.globalBytes / 3) {
            fill = 0;
        }
    }
    std::uint32_t rgb[3] = {0, 0, 0};
    std::uint32_t elements = 3;
    if (colours.grey) {
        rgb[0] = rgb[1] = rgb[2] = static_cast<std::uint32_t>(fill);
    } else {
        const std::uint32_t from = 3 * static_cast<std::uint32_t>(fill);
        elements =
            from >= colours.bytes ? 0 : (colours.bytes - from < 3 ? colours.bytes - from : 3);
        for (std::uint32_t k = 0; k < elements; ++k) {
            rgb[k] = colours.rgb[from + k];
        }
    }
    const std::uint32_t tuple = t >= 0 ? elements + 1 : elements; // RGBA adds alpha 0
    if (tuple == 0 || tuple == 2) {
        reason = L"color must be int, or tuple of one, three or four elements";
        return false;
    }
    if (tuple == 1) { // Pillow's ink of one element: (v, 0, 0, 0)
        rgb[1] = rgb[2] = 0;
    }
    const bool transparent = t >= 0 && (tuple == 4 || tuple == 1); // an RGBA ink, alpha 0
    gif.disposeWhite = (transparent && gif.mode == Mode::Rgba) || whiteRgb(rgb[0], rgb[1], rgb[2]);
    return true;
}

void restoreDisposal(Gif& gif) {
    if (!gif.disposePending) {
        return;
    }
    if (gif.disposeFill) {
        fillRect(gif.canvas, gif.disposeLeft, gif.disposeTop, gif.disposeWidth, gif.disposeHeight,
                 gif.disposeWhite);
        if (gif.dual) {
            fillRect(gif.hidden, gif.disposeLeft, gif.disposeTop, gif.disposeWidth,
                     gif.disposeHeight, gif.disposeWhiteHidden);
        }
    } else {
        copyRect(gif.saved, 0, 0, gif.canvas, gif.disposeLeft, gif.disposeTop, gif.disposeWidth,
                 gif.disposeHeight);
        if (gif.dual) {
            copyRect(gif.savedHidden, 0, 0, gif.hidden, gif.disposeLeft, gif.disposeTop,
                     gif.disposeWidth, gif.disposeHeight);
        }
    }
    gif.disposePending = false;
}

// Frame `index` drawn on the canvas, as Pillow seeks to it and loads it.
bool drawFrame(Gif& gif, std::uint32_t index, std::wstring& reason, Stopped stopped) {
    // The frame's blocks again, where the count found them.
    if (index == 0) {
        gif.cursor = gif.blocks;
    }
    std::wstring error;
    gif.frame = Frame{};
    walkFrame(gif, gif.cursor, index, gif.frame, error);
    skipSubBlocks(gif, gif.cursor);
    const Frame& frame = gif.frame;
    Drawing drawing{&gif, &frame, {}, {}, false};
    if (index == 0) {
        firstIndices(gif, frame);
        std::memcpy(drawing.white, gif.firstWhite, sizeof drawing.white);
    } else {
        restoreDisposal(gif);
        if (gif.mode == Mode::Palette) {
            gif.mode = gif.firstTransparency >= 0 ? Mode::Rgba : Mode::Rgb;
        }
    }
    if (!recordDisposal(gif, index, frame, reason)) {
        return false;
    }
    // The Python converter's checks once Pillow has sought to the frame.
    const std::wstring number = std::to_wstring(index + 1);
    if (frame.width == 0 || frame.height == 0) {
        reason = L"its frame " + number + L" has no pixels (a damaged GIF)";
        return false;
    }
    if (frame.left + frame.width > gif.width || frame.top + frame.height > gif.height) {
        reason = L"its frame " + number + L" reaches past its page (a damaged GIF)";
        return false;
    }
    reason = bmpSizeRefusal(gif.width, gif.height);
    if (!reason.empty()) {
        return false;
    }
    if (index == 0) { // the screen, of the transparent index (else index 0)
        if (!allocateBits(gif.canvas, gif.width, gif.height)) {
            reason = memoryRefusal(gif.width, gif.height);
            return false;
        }
        const int fill = frame.transparency >= 0 ? frame.transparency : 0;
        if (gif.firstWhite[fill]) {
            std::memset(gif.canvas.bits, 0xFF, gif.canvas.stride * gif.height);
        }
        if (gif.dual && !allocateBits(gif.hidden, gif.width, gif.height)) {
            reason = memoryRefusal(gif.width, gif.height);
            return false;
        }
        if (gif.dual && gif.globalWhite[fill]) {
            std::memset(gif.hidden.bits, 0xFF, gif.hidden.stride * gif.height);
        }
        drawing.dual = gif.dual;
    }
    bool noPalette = false;
    if (index > 0 && gif.mode == Mode::Grey) {
        // Drawn straight onto the grey canvas, its transparent pixels left out. A frame of
        // a palette of its own is drawn instead onto a new canvas of index 0 ("P", of the
        // default grey ramp: its indices white and black as the grey ones), which the next
        // frame makes RGB as it does the first frame's.
        const bool palette = frame.local ? frame.localNeeded : gif.globalNeeded;
        const bool asGlobal = gif.dual && palette;
        if (asGlobal) {
            // The canvas Pillow kept, as the global palette shows it from now on.
            // (What this frame's disposal puts back too, recorded before.)
            freeBits(gif.canvas);
            gif.canvas = gif.hidden;
            gif.hidden.bits = nullptr;
            freeBits(gif.saved);
            gif.saved = gif.savedHidden;
            gif.savedHidden.bits = nullptr;
            gif.disposeWhite = gif.disposeWhiteHidden;
            gif.mode = Mode::Palette;
        } else if (palette || gif.dual) {
            // A new canvas of index 0: "P" of the default grey ramp, or "L" again.
            fillRect(gif.canvas, 0, 0, gif.width, gif.height, whiteGrey(gif, 0));
            gif.mode = palette ? Mode::Palette : Mode::Grey;
        }
        if (gif.dual) {
            gif.dual = false;
            freeBits(gif.hidden);
            freeBits(gif.savedHidden);
        }
        for (std::uint32_t i = 0; i < 256; ++i) {
            drawing.white[i] = asGlobal ? gif.globalWhite[i] : whiteGrey(gif, i);
            drawing.kept[i] = static_cast<int>(i) == frame.transparency;
        }
    } else if (index > 0) {
        // Decoded apart in its own colours, then pasted through its transparency.
        Colours colours;
        frameColours(gif, frame, colours);
        noPalette = colours.grey && frame.transparency >= 0;
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t rgb[3];
            colourOf(colours, i, rgb);
            drawing.white[i] = whiteRgb(rgb[0], rgb[1], rgb[2]);
            drawing.kept[i] = static_cast<int>(i) == frame.transparency;
        }
    }
    bool wasStopped = false;
    reason = lzw::readFrame(gif.bytes, frame.dataAt, frame.bits, frame.interlaced, frame.width,
                            frame.height, drawRow, &drawing, stopped, &wasStopped);
    if (wasStopped) {
        reason.clear();
        return false;
    }
    if (reason == L"not enough memory") {
        reason = memoryRefusal(gif.width, gif.height);
    }
    // Pillow's putpalettealpha on a grey frame fails in its load_end, which comes after a
    // decoder's error (raised once the frame is ended) but not after the file's end
    // (raised as the data runs out).
    const std::wstring decoderError = L"when reading image file";
    if (noPalette && (reason.empty() || (reason.size() > decoderError.size() &&
                                         reason.compare(reason.size() - decoderError.size(),
                                                        decoderError.size(), decoderError) == 0))) {
        reason = L"image has no palette";
    }
    gif.nextFrame = index + 1;
    return reason.empty();
}

void closeGif(Picture& picture) {
    Gif* gif = static_cast<Gif*>(picture.state);
    if (gif != nullptr) {
        freeBits(gif->canvas);
        freeBits(gif->saved);
        freeBits(gif->hidden);
        freeBits(gif->savedHidden);
        source::close(gif->file);
        delete gif;
    }
    picture.state = nullptr;
}

bool decodeGifPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                   Stopped stopped) {
    Gif& gif = *static_cast<Gif*>(picture.state);
    for (std::uint32_t f = gif.nextFrame; f <= index; ++f) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        if (!drawFrame(gif, f, reason, stopped)) {
            return false;
        }
    }
    if (index + 1 == gif.frames) { // the last page: the canvas itself
        page.bits = gif.canvas;
        gif.canvas.bits = nullptr;
        return true;
    }
    if (!allocatePage(page, gif.width, gif.height)) {
        reason = memoryRefusal(gif.width, gif.height);
        return false;
    }
    std::memcpy(page.bits.bits, gif.canvas.bits, gif.canvas.stride * gif.height);
    return true;
}

const Reader kGifReader{decodeGifPage, closeGif};

} // namespace

bool openGif(Picture& picture, std::wstring& reason) {
    Gif* gif = new (std::nothrow) Gif;
    if (gif == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    if (!source::open(picture.path, gif->file)) {
        delete gif;
        reason = L"cannot open it";
        return false;
    }
    gif->bytes = source::byteSource(gif->file);
    picture.state = gif;
    if (!walkFile(*gif, reason)) {
        closeGif(picture);
        return false;
    }
    // The page: the screen grown to hold the first frame (Pillow's size from then on).
    const Frame& first = gif->first;
    gif->width = std::max(gif->width, first.left + first.width);
    gif->height = std::max(gif->height, first.top + first.height);
    picture.pages = gif->frames;
    picture.reader = &kGifReader;
    return true;
}

} // namespace picture
