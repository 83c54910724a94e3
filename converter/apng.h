// apng.h - an animated PNG's frames composited by the format's own definition, the same in
// bwtally-tobmp.py: a canvas of the page's size, transparent black at first; each frame's
// pixels (its transparency applied: tRNS's grey or colour is alpha 0, a palette's alphas
// are tRNS's) replace its rectangle (blend op 0) or are drawn over it (blend op 1); once
// the frame is shown, its rectangle is kept (dispose op 0), made transparent black (1) or
// put back as it was before the frame (2: for the first frame, the same as 1, as the format
// has it).
//
// Drawing over, for 8-bit samples c and alphas a, source s over destination d, in
// integers (exact in 32 bits: every product is below 2^25):
//     A' = 255 as + ad (255 - as)              255 times the alpha drawn
//     C' = 255 cs as + cd ad (255 - as)        255 times the colour times that alpha
//     alpha = (2 A' + 255) / 510               A' / 255, rounded half up
//     colour = (2 C' + A') / (2 A'), 0 for A' = 0   C' / A', rounded half up
// An opaque source is itself; a transparent one leaves the destination as it was.
//
// Memory: the canvas holds 4 bytes a pixel of the page and a frame's rectangle to put
// back; every size is computed in 64 bits and allocated without exceptions, and a size
// that can't be had is the caller's memory refusal.
#pragma once

#include "facts.h"
#include "rule.h"

#include <cstddef>
#include <cstdint>

namespace apng {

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
    Bytes rgba;                     // width * height pixels, R, G, B, A
    std::uint32_t nextFrame = 0;         // the frame the canvas is ready for
    std::uint8_t disposeOp = 0; // the last frame's rectangle, before the next frame: 0 kept,
                                // 1 made transparent black, 2 put back from `previous`
    std::uint32_t disposeLeft = 0, disposeTop = 0, disposeWidth = 0, disposeHeight = 0;
    Bytes previous; // for dispose op 2: the rectangle before the frame, RGBA
};

void freeCanvas(Canvas& canvas);

// Frame `index` about to be drawn: the canvas made for the first frame, else the last
// frame disposed of, and what this frame's dispose op needs kept. Frames are begun in
// order from 0. False when the memory can't be had.
bool beginFrame(Canvas& canvas, const facts::PngFacts& png, std::uint32_t index);

// Frame `index`'s pixels, RGBA, its fcTL's width x height row by row, blended into its
// rectangle; then the canvas is ready for the next frame.
void drawFrame(Canvas& canvas, const facts::PngFacts& png, std::uint32_t index,
               const std::uint8_t* rgba);

// One pixel drawn over another, by the formula above.
void drawOver(const std::uint8_t* source, std::uint8_t* destination);

// The canvas by the rule, each white pixel set in `page` (canvas-sized, all black).
void canvasToBits(const Canvas& canvas, rule::BitPage& page);

// A row of a frame's decoded samples as RGBA, the PNG's transparency applied: grey of
// 1, 2, 4 or 8 bits packed as stored (tRNS compares the stored value); palette indices
// as stored (`largest` grows to the largest index met; one past the palette is black);
// 8-bit colour as B, G, R, A (tRNS's colour, for colour type 2, is transparent).
void greyRowToRgba(const facts::PngFacts& png, const std::uint8_t* row, std::uint32_t bits,
                   std::uint32_t width, std::uint8_t* rgba);
void indexRowToRgba(const facts::PngFacts& png, const std::uint8_t* row, std::uint32_t bits,
                    std::uint32_t width, std::uint8_t* rgba, std::uint32_t& largest);
void bgraRowToRgba(const facts::PngFacts& png, const std::uint8_t* bgra, std::uint32_t width,
                   std::uint8_t* rgba);

} // namespace apng
