// An animated PNG's frames composited by the format's definition; the rules are in apng.h.
#include "apng.h"

#include <cstdlib>
#include <cstring>

namespace apng {

// Builds the frames of an animated PNG, one after another, on a single RGBA canvas and turns the
// result into black and white bits. Decoded rows become RGBA through the three row functions;
// beginFrame first settles the last frame's rectangle and saves what the new frame must later put
// back, then drawFrame blends the new pixels in, and canvasToBits applies the rule to the whole
// page. The Canvas carries the state between these calls, so frames must come in order from 0,
// beginFrame before drawFrame. Its blocks are held until freeBytes or freeCanvas gives them back.
bool allocateBytes(Bytes& bytes, std::uint64_t size) {
    freeBytes(bytes);
    if (size > SIZE_MAX) {
        return false; // a 32-bit process can't even name it
    }
    // A request for 0 bytes still takes one, so that null means failure alone; the recorded size
    // stays 0.
    void* data = std::calloc(size == 0 ? 1 : static_cast<std::size_t>(size), 1);
    if (data == nullptr) {
        return false;
    }
    bytes = {static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)};
    return true;
}

void freeBytes(Bytes& bytes) {
    std::free(bytes.data);
    bytes = {};
}

namespace {

// The product is taken in 64 bits, so a large page can't wrap it. Nothing is checked against the
// page: x and y must lie within it.
std::uint8_t* pixelAt(const Canvas& canvas, std::uint32_t x, std::uint32_t y) {
    return canvas.rgba.data + (std::uint64_t{y} * canvas.width + x) * 4;
}

// Must not be called for dispose op 0: whatever isn't 2 is cleared here. The rows in `previous`
// are packed at the rectangle's own width, not the canvas's.
void disposeOfLast(Canvas& canvas) {
    const std::size_t row = std::size_t{canvas.disposeWidth} * 4;
    for (std::uint32_t y = 0; y < canvas.disposeHeight; ++y) {
        std::uint8_t* out = pixelAt(canvas, canvas.disposeLeft, canvas.disposeTop + y);
        if (canvas.disposeOp == 2) {
            std::memcpy(out, canvas.previous.data + y * row, row);
        } else {
            std::memset(out, 0, row); // transparent black
        }
    }
    canvas.disposeOp = 0;
    freeBytes(canvas.previous);
}

} // namespace

void freeCanvas(Canvas& canvas) {
    freeBytes(canvas.rgba);
    freeBytes(canvas.previous);
    canvas = Canvas{};
}

// False leaves the canvas half prepared: it can only be freed or begun again from frame 0, which
// frees what it held.
bool beginFrame(Canvas& canvas, const facts::PngFacts& png, std::uint32_t index) {
    const facts::PngFrame& frame = png.frames[index];
    if (index == 0) {
        freeCanvas(canvas);
        canvas.width = png.width;
        canvas.height = png.height;
        // 4 bytes a pixel of the page, exact in 64 bits: up to 64 EiB claimed.
        if (!allocateBytes(canvas.rgba, std::uint64_t{png.width} * png.height * 4)) {
            return false; // (calloc's zeros: transparent black)
        }
    } else if (canvas.disposeOp != 0) {
        disposeOfLast(canvas);
    }
    // The frame lies within the page (facts refuses one past it).
    canvas.disposeOp = frame.dispose;
    // Overwrites the last frame's rectangle, so disposeOfLast must have run by now.
    canvas.disposeLeft = frame.left;
    canvas.disposeTop = frame.top;
    canvas.disposeWidth = frame.width;
    canvas.disposeHeight = frame.height;
    // Saved after the last frame's disposal and before this one is drawn. For the first frame the
    // copy is all zeros, which is why op 2 then equals op 1.
    if (canvas.disposeOp == 2) {
        const std::size_t row = std::size_t{frame.width} * 4;
        if (!allocateBytes(canvas.previous, std::uint64_t{frame.width} * frame.height * 4)) {
            return false;
        }
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            std::memcpy(canvas.previous.data + y * row, pixelAt(canvas, frame.left, frame.top + y),
                        row);
        }
    }
    return true;
}

// Black of alpha 128 over opaque white: drawn = 255 * 128 + 255 * 127 = 65025, colour = 255 * 255
// * 127 = 8258175, and (2 * 8258175 + 65025) / 130050 gives 127, with alpha 255. When both alphas
// are 0, drawn is 0 and the division is skipped.
void drawOver(const std::uint8_t* source, std::uint8_t* destination) {
    const std::uint32_t as = source[3], ad = destination[3];
    const std::uint32_t drawn = 255 * as + ad * (255 - as); // 255 times the alpha drawn
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t colour = 255 * source[c] * as + destination[c] * ad * (255 - as);
        destination[c] =
            static_cast<std::uint8_t>(drawn == 0 ? 0 : (2 * colour + drawn) / (2 * drawn));
    }
    destination[3] = static_cast<std::uint8_t>((2 * drawn + 255) / 510);
}

void drawFrame(Canvas& canvas, const facts::PngFacts& png, std::uint32_t index,
               const std::uint8_t* rgba) {
    const facts::PngFrame& frame = png.frames[index];
    const std::size_t row = std::size_t{frame.width} * 4;
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* in = rgba + y * row;
        std::uint8_t* out = pixelAt(canvas, frame.left, frame.top + y);
        // Replacement copies the alpha too, so a transparent source pixel erases what was there.
        if (frame.blend == 0) {
            std::memcpy(out, in, row);
            continue;
        }
        for (std::uint32_t x = 0; x < frame.width; ++x, in += 4, out += 4) {
            drawOver(in, out);
        }
    }
    canvas.nextFrame = index + 1;
}

void canvasToBits(const Canvas& canvas, rule::BitPage& page) {
    // Canvas rows lie end to end without padding, so one pointer walks the whole page.
    const std::uint8_t* p = canvas.rgba.data;
    for (std::uint32_t y = 0; y < canvas.height; ++y) {
        for (std::uint32_t x = 0; x < canvas.width; ++x, p += 4) {
            if (!rule::blackRgba(p[0], p[1], p[2], p[3], 255)) {
                rule::setWhite(page, x, y);
            }
        }
    }
}

void greyRowToRgba(const facts::PngFacts& png, const std::uint8_t* row, std::uint32_t bits,
                   std::uint32_t width, std::uint8_t* rgba) {
    // For 1, 2, 4 and 8 bits this is 1, 3, 15 and 255, each a divisor of 255: a 2-bit sample of 2
    // becomes 170.
    const std::uint32_t most = (1u << bits) - 1;
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
        const std::uint32_t v = rule::packedSample(row, bits, x);
        rgba[0] = rgba[1] = rgba[2] = static_cast<std::uint8_t>(v * 255 / most); // exact
        // Compared before scaling, since the transparent value is held at the sample's own depth.
        rgba[3] = png.transparentColour && v == png.transparent[0] ? 0 : 255;
    }
}

void indexRowToRgba(const facts::PngFacts& png, const std::uint8_t* row, std::uint32_t bits,
                    std::uint32_t width, std::uint8_t* rgba, std::uint32_t& largest) {
    for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
        const std::uint32_t i = rule::packedSample(row, bits, x);
        // Never reset here, so it carries over from row to row until the caller clears it.
        largest = i > largest ? i : largest;
        // All three bytes of the entry must exist: with 6 palette bytes, index 1 passes (5 < 6)
        // and index 2 doesn't (8).
        if (3 * std::size_t{i} + 2 < png.palette.size()) {
            std::memcpy(rgba, png.palette.data() + 3 * std::size_t{i}, 3);
        } else {
            rgba[0] = rgba[1] = rgba[2] = 0;
        }
        // The alpha list may be shorter than the palette; the entries past its end are opaque.
        rgba[3] = i < png.paletteAlpha.size() ? png.paletteAlpha[i] : 255;
    }
}

void bgraRowToRgba(const facts::PngFacts& png, const std::uint8_t* bgra, std::uint32_t width,
                   std::uint8_t* rgba) {
    const bool keyed = png.colour == 2 && png.transparentColour;
    for (std::uint32_t x = 0; x < width; ++x, bgra += 4, rgba += 4) {
        rgba[0] = bgra[2];
        rgba[1] = bgra[1];
        rgba[2] = bgra[0];
        rgba[3] = bgra[3];
        // Tested on the reordered samples, as the transparent colour is held in R, G, B order.
        if (keyed && rgba[0] == png.transparent[0] && rgba[1] == png.transparent[1] &&
            rgba[2] == png.transparent[2]) {
            rgba[3] = 0;
        }
    }
}

} // namespace apng
