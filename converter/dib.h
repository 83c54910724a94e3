// dib.h - a device-independent bitmap (a BMP file's info header and rows, or an icon's
// BMP entry) read as Pillow 9.4's BmpImagePlugin reads it: its header, palette and rows,
// each row given to a sink in the image's order. bmp.cpp holds the reader; ico.cpp uses it
// for an icon's BMP entries.
#pragma once

#include "picture.h"
#include "samples.h"
#include "source.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dib {

// Where Pillow gives a file up (no reader of its takes it).
inline constexpr wchar_t kUnidentified[] = L"not a picture that Pillow can read";

// The bytes a DIB is read from: a file's, or a window of them standing at another offset
// (an icon's entry that the Python converter reads from an icon of its own making).
struct View {
    source::File* file = nullptr;
    std::uint64_t size = 0;   // the view's length: its positions are 0 to size - 1
    std::uint64_t origin = 0; // the view's position of the file's byte `shift` (from
    std::uint64_t shift = 0;  // `origin` on; both 0 for the file itself)
    bool mapped = true;       // Pillow maps the rows of a file it opened by name
};

// The view of a whole file.
View wholeFile(source::File& file);

// `count` bytes at `at`; false when the view has fewer there.
bool readAt(const View& view, std::uint64_t at, std::uint8_t* into, std::size_t count);

// Bytes the view has from `at` on, up to `count` (a short read, as Python's).
std::uint64_t available(const View& view, std::uint64_t at, std::uint64_t count);

// Pillow's raw modes for the rows, each the unpacker it picks.
enum class Raw { One, L, P1, P4, P8, Bgr15, Bgr16, Bgr, Bgrx, Xbgr, Abgr, Rgba, Bgra };

// The image's mode as Pillow gives it.
enum class Mode { One, L, P, Rgb, Rgba };

struct Header {
    std::uint32_t headerSize = 0;
    std::uint32_t width = 0, height = 0;
    bool topDown = false;          // Pillow's direction 1: the first row stored is the top
    std::uint32_t bits = 0;        // bits a pixel as stored
    std::uint32_t compression = 0; // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    bool rle = false, rle4 = false;
    Raw raw = Raw::Bgr;
    Mode mode = Mode::Rgb;
    std::uint64_t offset = 0; // the rows' first byte in the file (exact: 64 bits)
    std::uint64_t stride = 0; // bytes a stored row takes, from the stored bits
    // Mode P: the palette as Pillow holds it, R, G, B an entry, and its entries (at most
    // 256: more are refused as the palette is put in place).
    std::vector<std::uint8_t> rgb;
    std::uint32_t entries = 0;
    bool tooManyEntries = false; // Pillow's "invalid palette size", refused as it loads
};

// The DIB header at `at` (its size field's first byte) read as Pillow reads it; `dataOffset`
// is the BMP file header's bfOffBits (0 for an icon's entry: the rows follow the palette).
// False with the refusal in Pillow's words (or "not a picture that Pillow can read" where
// Pillow gives the file up).
bool readHeader(const View& view, std::uint64_t at, std::uint64_t dataOffset, Header& header,
                std::wstring& reason);

// Pillow's refusal of an image it can't make before decoding it (empty when it can): its
// sizes are C ints ("signed integer is greater than maximum"), and its rows at most
// INT_MAX / 4 - 1 pixels wide (a MemoryError, the converter's memory refusal).
std::wstring pillowImageRefusal(std::uint64_t width, std::uint64_t height);

// Where each decoded row goes: row `y` of the image (0 the top), its samples in `layout`.
struct Sink {
    void (*row)(void* context, std::uint32_t y, const std::uint8_t* samples,
                const samples::Layout& layout);
    void* context;
};

// Every row of the image, `height` of them, each given to `sink` once (in the stored
// order); false with the refusal in Pillow's words (empty when `stopped` became true).
// The layout's palette whites are those of the BMP's own rule (entries past the palette
// black).
bool decodeRows(const View& view, const Header& header, std::uint32_t height, Sink sink,
                std::wstring& reason, picture::Stopped stopped);

} // namespace dib
