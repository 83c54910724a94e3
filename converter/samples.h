// samples.h - a band of decoded samples made black and white by the rule (rule.h), fused
// with packing into the page's 1-bit rows: one pass over the band, no copy between.
//
// The kinds are the forms readers decode to. Multi-byte samples are in the machine's own
// order (the readers ask their libraries for it, or swap as they read). A pixel's samples
// follow each other with no gap; rows are `stride` bytes apart.
#pragma once

#include "rule.h"

#include <cstddef>
#include <cstdint>

namespace samples {

enum class Kind {
    Bilevel,           // 1 bit a pixel, packed most significant first, 1 white
    White,             // every pixel white (a bilevel page whose black is its transparency)
    GreyBits,          // 1, 2 or 4 bits a pixel, packed; v spread to v * 255 / (2^bits - 1)
    Grey8,             // g
    GreyAlpha8,        // g, a
    Rgb8,              // r, g, b
    Rgba8,             // r, g, b, a (unassociated alpha)
    Premultiplied8,    // r, g, b, a, each colour already times a / 255 (associated alpha)
    Cmyk8,             // c, m, y, k with no profile: R = (255 - C)(255 - K) / 255 rounded
    Grey16,            // g, 16 bits
    Grey16WhiteIsZero, // g, 16 bits, stored inverted (a TIFF's PhotometricInterpretation 0)
    GreyAlpha16,       // g, a, 16 bits each
    Rgb16,             // r, g, b, 16 bits each
    Rgba16,            // r, g, b, a, 16 bits each (unassociated alpha)
    Grey32,            // g, unsigned 32 bits: white from 2^31 (one half of 2^32 - 1, up)
    Float32,           // g, single precision: black below 0.5, NaN white
    Float64,           // g, double precision: black below 0.5, NaN white
    Palette            // indices of `bits` bits (1, 2, 4 or 8), packed; `whiteEntry` each
};

struct Layout {
    Kind kind = Kind::Grey8;
    std::uint32_t bits = 8; // GreyBits and Palette: bits a pixel
    // A transparent grey or colour (PNG's tRNS for grey and RGB): a pixel of exactly this
    // value is white. Grey8 and GreyBits compare the spread 8-bit value, Grey16 the 16-bit
    // one, Rgb8 and Rgb16 all three samples.
    bool transparent = false;
    std::uint32_t transparentValue[3] = {0, 0, 0};
    bool whiteEntry[256] = {}; // Palette: each index's colour by the rule (true: white)
};

// The bytes a row of `width` pixels takes in `layout` (exact: 64 bits).
std::uint64_t rowBytes(const Layout& layout, std::uint32_t width);

// `rows` rows of samples from `band`, `stride` bytes apart, into rows `top` on of `page`.
void bandToBits(const Layout& layout, const std::uint8_t* band, std::size_t stride,
                std::uint32_t top, std::uint32_t rows, rule::BitPage& page);

// A palette's entries by the rule, as `whiteEntry`: `entries` RGB triples in `rgb`, their
// alphas in `alpha` (`alphas` of them, the rest opaque; null for none); an index past the
// entries is black at its alpha.
void paletteWhites(const std::uint8_t* rgb, std::uint32_t entries, const std::uint8_t* alpha,
                   std::uint32_t alphas, bool whiteEntry[256]);

} // namespace samples
