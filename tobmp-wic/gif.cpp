// A GIF's frames composited as Pillow's reader shows them; the rules are in gif.h.
#include "gif.h"

#include <cstdlib>
#include <cstring>

namespace gif {
namespace {

// `y` is widened before the multiply because y * width can pass 32 bits on a large screen. The
// pointer is writable even from a const canvas, which only holds the address of its pixels.
std::uint8_t* pixelAt(const Canvas& canvas, std::uint32_t x, std::uint32_t y) {
    return canvas.rgba.data + (std::uint64_t{y} * canvas.width + x) * 4;
}

// A frame's own colour table hides the global one. `size` is in bytes, three a colour, and the
// pointer borrows from `gif`, so it lasts only as long as those tables stay unchanged.
const std::uint8_t* paletteOf(const facts::GifFacts& gif, std::uint32_t index, std::size_t& size) {
    const facts::GifFrame& frame = gif.frames[index];
    const auto& palette = frame.palette.empty() ? gif.globalPalette : frame.palette;
    size = palette.size();
    return palette.data();
}

// Writes R, G and B only; the caller sets the alpha. A colour counts only if its third byte lies
// inside the table: with 6 bytes, index 1 ends at byte 5 and is read, while index 2 would end at
// byte 8 and gives black.
void paletteColour(const std::uint8_t* palette, std::size_t size, std::uint32_t index,
                   std::uint8_t* rgb) {
    if (size == 0) { // no colour table at all: the indices are grey levels
        rgb[0] = rgb[1] = rgb[2] = static_cast<std::uint8_t>(index);
    } else if (3 * std::uint64_t{index} + 2 < size) {
        std::memcpy(rgb, palette + 3 * std::size_t{index}, 3);
    } else {
        rgb[0] = rgb[1] = rgb[2] = 0;
    }
}

void fillRect(Canvas& canvas, const Rect& rect, const std::uint8_t* pixel) {
    for (std::uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        std::uint8_t* out = pixelAt(canvas, rect.left, y);
        for (std::uint32_t x = 0; x < rect.width; ++x, out += 4) {
            std::memcpy(out, pixel, 4);
        }
    }
}

// The last frame's rectangle put back as its disposal recorded it.
void restoreDisposed(Canvas& canvas) {
    std::size_t at = 0;
    const std::size_t row = std::size_t{canvas.disposeWidth} * 4;
    for (std::uint32_t y = canvas.disposeTop; y < canvas.disposeTop + canvas.disposeHeight; ++y) {
        // The saved rows are packed at the rectangle's width, the canvas rows at the screen's, so
        // the two positions advance separately.
        std::memcpy(pixelAt(canvas, canvas.disposeLeft, y), canvas.dispose.data + at, row);
        at += row;
    }
    canvas.disposePending = false;
}

} // namespace

// The old block goes first, so its contents are lost even when the new one can't be had.
bool allocateBytes(Bytes& bytes, std::uint64_t size) {
    freeBytes(bytes);
    if (size > SIZE_MAX) {
        return false; // a 32-bit process can't even name it
    }
    // One byte is asked for when the size is 0, since calloc(0) may return null, which here means
    // failure. An empty rectangle thus succeeds with a recorded size of 0.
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

void freeCanvas(Canvas& canvas) {
    freeBytes(canvas.rgba);
    freeBytes(canvas.dispose);
    canvas = Canvas{};
}

// The corner is clamped before the size, so the subtractions can't wrap below zero. On a screen 20
// wide, a frame at 18 of width 5 keeps 2 columns; one at 25 becomes left 20, width 0.
Rect frameRect(const facts::GifFacts& gif, std::uint32_t index) {
    const facts::GifFrame& frame = gif.frames[index];
    const std::uint32_t left = frame.left < gif.width ? frame.left : gif.width;
    const std::uint32_t top = frame.top < gif.height ? frame.top : gif.height;
    return {left, top, frame.width < gif.width - left ? frame.width : gif.width - left,
            frame.height < gif.height - top ? frame.height : gif.height - top};
}

// The order matters: the previous frame's rectangle is restored first, and only then is this
// frame's own record taken, so a method 3 copy holds the canvas as this frame finds it. Frame 0
// discards whatever the canvas held, which also restarts the sequence.
bool beginFrame(Canvas& canvas, const facts::GifFacts& gif, std::uint32_t index) {
    const facts::GifFrame& frame = gif.frames[index];
    std::size_t paletteSize = 0;
    const std::uint8_t* palette = paletteOf(gif, index, paletteSize);
    const int t = frame.transparentIndex;
    std::uint8_t pixel[4];
    if (index == 0) {
        freeCanvas(canvas);
        canvas.width = gif.width;
        canvas.height = gif.height;
        // 4 bytes a pixel of the screen, exact in 64 bits: up to 16 GiB.
        if (!allocateBytes(canvas.rgba, std::uint64_t{gif.width} * gif.height * 4)) {
            return false;
        }
        // Set by the first frame alone; canvasToBits later uses it to decide whether stored alpha
        // counts at all.
        canvas.alpha = t >= 0;
        paletteColour(palette, paletteSize, t >= 0 ? static_cast<std::uint32_t>(t) : 0, pixel);
        pixel[3] = t >= 0 ? 0 : 255;
        fillRect(canvas, {0, 0, gif.width, gif.height}, pixel);
    } else if (canvas.disposePending) {
        restoreDisposed(canvas);
    }
    if (frame.disposal != 0) {
        canvas.disposal = frame.disposal; // a frame that says nothing keeps the last method
    }
    // What this frame's disposal will put back before the next one: at most the screen.
    const Rect rect = frameRect(gif, index);
    const std::uint64_t area = std::uint64_t{rect.width} * rect.height;
    // Method 3 on a transparent first frame has no earlier picture to return to, so it is filled
    // as method 2 is. On an opaque first frame nothing is recorded and the frame stays.
    if (canvas.disposal == 2 || (canvas.disposal == 3 && index == 0 && t >= 0)) {
        const bool transparentFill = t >= 0;
        std::uint32_t fill = transparentFill ? static_cast<std::uint32_t>(t)
                                             : (gif.background >= 0 ? gif.background : 0);
        if (index > 0 && paletteSize != 0 && 3 * std::uint64_t{fill} + 3 > paletteSize) {
            // Past a later frame's palette, Pillow puts back its first colour (the first
            // frame is still palette indices then, where one past the palette is black).
            fill = 0;
        }
        paletteColour(palette, paletteSize, fill, pixel);
        pixel[3] = transparentFill ? 0 : 255;
        if (!allocateBytes(canvas.dispose, area * 4)) {
            return false;
        }
        // The whole rectangle is stored even though it is one colour, so restoreDisposed can copy
        // rows without knowing the method.
        for (std::uint64_t i = 0; i < area; ++i) {
            std::memcpy(canvas.dispose.data + 4 * i, pixel, 4);
        }
        canvas.disposePending = true;
    } else if (canvas.disposal == 3 && index > 0) {
        if (!allocateBytes(canvas.dispose, area * 4)) {
            return false;
        }
        const std::size_t row = std::size_t{rect.width} * 4;
        for (std::uint32_t y = 0; y < rect.height; ++y) {
            std::memcpy(canvas.dispose.data + y * row, pixelAt(canvas, rect.left, rect.top + y),
                        row);
        }
        canvas.disposePending = true;
    }
    // Kept for every frame, but read only while `disposePending` is set.
    canvas.disposeLeft = rect.left;
    canvas.disposeTop = rect.top;
    canvas.disposeWidth = rect.width;
    canvas.disposeHeight = rect.height;
    return true;
}

// Needs beginFrame called for the same index first, since the canvas and the disposal record must
// exist before pixels change. The row stride is the decoder's `frameWidth`, not the clipped width,
// and both sizes bound the loops, so neither the indices nor the canvas is overrun.
void drawFrame(Canvas& canvas, const facts::GifFacts& gif, std::uint32_t index,
               const std::uint8_t* indices, std::uint32_t frameWidth, std::uint32_t frameHeight) {
    const int t = gif.frames[index].transparentIndex;
    std::size_t paletteSize = 0;
    const std::uint8_t* palette = paletteOf(gif, index, paletteSize);
    const Rect rect = frameRect(gif, index);
    for (std::uint32_t y = 0; y < rect.height && y < frameHeight; ++y) {
        const std::uint8_t* row = indices + std::uint64_t{y} * frameWidth;
        std::uint8_t* out = pixelAt(canvas, rect.left, rect.top + y);
        for (std::uint32_t x = 0; x < rect.width && x < frameWidth; ++x, out += 4) {
            const std::uint32_t i = row[x];
            if (t >= 0 && i == static_cast<std::uint32_t>(t)) {
                // On the first frame a transparent pixel still takes its palette colour, with
                // alpha 0, matching the fill beginFrame laid down.
                if (index == 0) {
                    paletteColour(palette, paletteSize, i, out);
                    out[3] = 0;
                }
                continue; // a later frame's transparent pixel shows the canvas under it
            }
            paletteColour(palette, paletteSize, i, out);
            out[3] = 255;
        }
    }
    canvas.nextFrame = index + 1;
}

// Only white pixels are written, so `page` must start all black. When the first frame had no
// transparent index, alpha is taken as 255 everywhere: a pixel that a later disposal left at alpha
// 0 is then judged by its stored colour instead of turning white.
void canvasToBits(const Canvas& canvas, rule::BitPage& page) {
    const std::uint8_t* p = canvas.rgba.data;
    for (std::uint32_t y = 0; y < canvas.height; ++y) {
        for (std::uint32_t x = 0; x < canvas.width; ++x, p += 4) {
            if (!rule::blackRgba(p[0], p[1], p[2], canvas.alpha ? p[3] : 255, 255)) {
                rule::setWhite(page, x, y);
            }
        }
    }
}

} // namespace gif
