// gif.h - a GIF's frames composited onto its logical screen as Pillow's reader shows them
// (9.0 to 13): the first frame over a screen of its transparent colour (or palette index
// 0), each later one over what the one before left, its transparent pixels showing the
// canvas under them; disposal 2 puts the frame's rectangle back to the transparent colour
// (else the background; from the second frame on, the palette's first colour for an index
// past the palette), 3 to what was there before the frame, 0 and 1 keep it, and a frame
// that names no method keeps the last one named. Portable: the decoder only gives each
// frame's palette indices.
//
// Memory: the canvas holds 4 bytes a pixel of the page (the logical screen grown to hold the
// first frame), up to 131070 x 131070 (64 GiB), which a 32-bit process can never hold:
// every size is computed in 64 bits and allocated without exceptions, and a size that
// can't be had is the caller's memory refusal.
#pragma once

#include "facts.h"
#include "rule.h"

#include <cstddef>
#include <cstdint>

namespace gif {

// A block of bytes from calloc, sized by the file's fields; null when none could be had.
struct Bytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
// `size` bytes, zeroed, in place of what `bytes` held; false (holding none) when they
// can't be had: beyond the address space, or the memory.
bool allocateBytes(Bytes& bytes, std::uint64_t size);
void freeBytes(Bytes& bytes);

struct Canvas {
    std::uint32_t width = 0, height = 0; // the page's
    Bytes rgba;                          // width * height pixels, R, G, B, A
    bool alpha = false;                  // the first frame has a transparent index
    std::uint32_t nextFrame = 0;         // the frame the canvas is ready for
    bool disposePending = false;         // a rectangle to restore before the next frame
    std::uint32_t disposeLeft = 0, disposeTop = 0, disposeWidth = 0, disposeHeight = 0;
    Bytes dispose;              // its pixels (RGBA), row by row
    std::uint32_t disposal = 0; // the last non-zero disposal method seen
};

// Frees the canvas's memory and makes it new.
void freeCanvas(Canvas& canvas);

// The rectangle of frame `index` within the logical screen: what it covers of it.
struct Rect {
    std::uint32_t left, top, width, height;
};
Rect frameRect(const facts::GifFacts& gif, std::uint32_t index);

// Frame `index` about to be drawn: the canvas made for the first frame, else the last
// frame's disposal put back, and what this frame's disposal will put back recorded.
// Frames are begun in order from 0. False when the memory can't be had.
bool beginFrame(Canvas& canvas, const facts::GifFacts& gif, std::uint32_t index);

// Frame `index`'s palette indices, `frameWidth` x `frameHeight` row by row as the decoder
// gives them, drawn over its rectangle; then the canvas is ready for the next frame.
void drawFrame(Canvas& canvas, const facts::GifFacts& gif, std::uint32_t index,
               const std::uint8_t* indices, std::uint32_t frameWidth, std::uint32_t frameHeight);

// The canvas by the rule, each white pixel set in `page` (canvas-sized, all black).
void canvasToBits(const Canvas& canvas, rule::BitPage& page);

} // namespace gif
