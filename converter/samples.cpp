// The rule a band at a time: each kind's pixels looked at once, eight to a byte of bits.
#include "samples.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace samples {
namespace {

std::uint32_t u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2); // the machine's own order
    return v;
}

// Each row of a band into the page's bits, eight pixels a byte: `white(p, x)` for the
// pixel at `p`, column `x`; pixels `step` bytes apart (0: packed, `white` finds its bits).
template <typename White>
void packRows(const std::uint8_t* band, std::size_t stride, std::uint32_t step, std::uint32_t top,
              std::uint32_t rows, rule::BitPage& page, White white) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* p = band + r * stride;
        std::uint8_t* out = page.bits + (std::size_t{top} + r) * page.stride;
        std::uint32_t x = 0;
        const std::size_t whole = page.width / 8;
        for (std::size_t byte = 0; byte < whole; ++byte) {
            unsigned value = 0;
            for (int bit = 0; bit < 8; ++bit, ++x, p += step) {
                value = (value << 1) | static_cast<unsigned>(white(p, x)); // no branch a pixel
            }
            out[byte] = static_cast<std::uint8_t>(value);
        }
        if (whole < page.stride) { // the row's last pixels, from the top bit down
            unsigned value = 0;
            const std::uint32_t rest = page.width % 8;
            for (std::uint32_t bit = 0; bit < rest; ++bit, ++x, p += step) {
                value = (value << 1) | static_cast<unsigned>(white(p, x));
            }
            out[whole] = static_cast<std::uint8_t>(value << (8 - rest));
        }
    }
}

// The hot kinds (8-bit grey, RGB, RGBA, grey + alpha) a chunk of pixels at a time: first
// each pixel's white flag (0 or 1) into a small array, in a plain loop over the samples that
// the compiler turns into vector code, then eight flags into each byte of bits.
constexpr std::size_t kChunk = 4096; // pixels a chunk: their flags stay in the first cache

// Eight flags (0 or 1), the first in the top bit: one multiplication gathers the eight
// low bits of the word into its top byte, each at its place (no two products meet, so no
// carry disturbs them).
std::uint8_t packEight(const std::uint8_t* flags) {
    std::uint64_t word;
    std::memcpy(&word, flags, 8);
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::uint8_t>((word * 0x8040201008040201u) >> 56);
    } else {
        return static_cast<std::uint8_t>((word * 0x0102040810204080u) >> 56);
    }
}

// `count` flags into bits from the top bit of `out[0]` on; `count` a multiple of 8 but at
// a row's end, where the last byte's low bits stay zero.
void packFlags(const std::uint8_t* flags, std::size_t count, std::uint8_t* out) {
    const std::size_t whole = count / 8;
    for (std::size_t i = 0; i < whole; ++i) {
        out[i] = packEight(flags + 8 * i);
    }
    if (count % 8 != 0) {
        unsigned value = 0;
        for (std::size_t i = whole * 8; i < count; ++i) {
            value = (value << 1) | flags[i];
        }
        out[whole] = static_cast<std::uint8_t>(value << (8 - count % 8));
    }
}

// Each row of a band into the page's bits: `flag(p, n, flags)` sets the flags of the `n`
// pixels from `p`, `step` bytes apart.
template <typename Flags>
void flagRows(const std::uint8_t* band, std::size_t stride, std::uint32_t step, std::uint32_t top,
              std::uint32_t rows, rule::BitPage& page, Flags flag) {
    alignas(64) std::uint8_t flags[kChunk];
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* p = band + r * stride;
        std::uint8_t* out = page.bits + (std::size_t{top} + r) * page.stride;
        for (std::size_t x = 0; x < page.width; x += kChunk) {
            const std::size_t n = page.width - x < kChunk ? page.width - x : kChunk;
            flag(p + x * step, n, flags);
            packFlags(flags, n, out + x / 8);
        }
    }
}

// (The samples and the flags never overlap: __restrict tells the compiler so, without which
// it keeps to one pixel at a time.)
// White for 8-bit samples, in 32-bit integers: L = 299 R + 587 G + 114 B, opaque white
// from 127500; with alpha a, 2 (L a + 255000 (255 - a)) < 65025000 is black, so white from
// L a + 255000 (255 - a) >= 32512500 (at most 130050000: no wrap).
void rgbFlags(const std::uint8_t* __restrict p, std::size_t n, std::uint8_t* __restrict flags) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t luma = 299u * p[3 * i] + 587u * p[3 * i + 1] + 114u * p[3 * i + 2];
        flags[i] = luma >= 127500u;
    }
}

// Interleaved RGB on an AVX2 processor (x86-64, chosen as the program runs), 32 pixels to 4
// bytes of bits at a time, in a quarter of the time the compiler's own vector code for the
// loop above takes (it widens every sample to 32 bits). Each 8 pixels (24 bytes) are two
// loads, 12 bytes to each half of a register; one byte shuffle makes each pixel's R and B
// the two 16-bit halves of its 32-bit lane, another its G alone, and two multiply-adds
// (16 x 16 bits, each pair summed into 32) give L exactly. The 32 lanes' comparisons are
// packed to bytes, put in the order of the bits (the first pixel in a byte's top bit) and
// gathered into 32 bits by one movemask. A processor without AVX2 takes the loop above.
#if defined(__x86_64__) && defined(__GNUC__)
#define BWTALLY_AVX2 1

__attribute__((target("avx2"))) __m256i rgbWhites8(const std::uint8_t* p) {
    // Pixels 0 to 3 from bytes 0 to 11 of the first load, 4 to 7 from bytes 4 to 15 of the
    // second (8 bytes on): no byte past the 24 is read. -1 makes a zero byte.
    const __m256i redBlue =
        _mm256_setr_epi8(0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1, 4, -1, 6, -1, 7,
                         -1, 9, -1, 10, -1, 12, -1, 13, -1, 15, -1);
    const __m256i green =
        _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 5, -1, -1, -1,
                         8, -1, -1, -1, 11, -1, -1, -1, 14, -1, -1, -1);
    const __m256i redBlueWeights = _mm256_set1_epi32(299 | 114 << 16);
    const __m256i greenWeight = _mm256_set1_epi32(587);
    const __m256i black = _mm256_set1_epi32(127499); // the largest L that is black
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
    const __m256i luma =
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, redBlue), redBlueWeights),
                         _mm256_madd_epi16(_mm256_shuffle_epi8(v, green), greenWeight));
    return _mm256_cmpgt_epi32(luma, black); // all ones where white
}

// The pixels done, a multiple of 32; their bits in out[0] on.
__attribute__((target("avx2"))) std::size_t rgbBitsAvx2(const std::uint8_t* p, std::size_t n,
                                                        std::uint8_t* out) {
    // After the packs, each 32 bits of the register hold 4 pixels in order: 0-3, 8-11,
    // 16-19, 24-27 in the low half, 4-7, 12-15, 20-23, 28-31 in the high one. The bytes
    // of bits want 4-7 then 0-3 (each four reversed), 12-15 then 8-11, and so on.
    const __m256i quads = _mm256_setr_epi32(4, 0, 5, 1, 6, 2, 7, 3);
    const __m256i reversed = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                              3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t done = 0;
    for (; n - done >= 32; done += 32, p += 96) {
        // A block whose every sample is 128 or more is white (L >= 128000), whose every
        // sample is 127 or less is black (L <= 127000): most of a page, its paper and its
        // ink, is such blocks, told by one test of the samples' top bits.
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
        const std::uint32_t all = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(a, b), c)));
        const std::uint32_t any = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), c)));
        if (all == 0xFFFFFFFFu || any == 0) {
            std::memcpy(out + done / 8, &all, 4);
            continue;
        }
        const __m256i low = _mm256_packs_epi32(rgbWhites8(p), rgbWhites8(p + 24));
        const __m256i high = _mm256_packs_epi32(rgbWhites8(p + 48), rgbWhites8(p + 72));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(low, high), quads);
        const std::uint32_t bits =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(bytes, reversed)));
        std::memcpy(out + done / 8, &bits, 4); // little-endian: the first byte first
    }
    return done;
}
#endif

// A row's `n` RGB pixels into bits from the top bit of out[0] on.
void rgbBits(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    std::size_t done = 0;
#ifdef BWTALLY_AVX2
    if (__builtin_cpu_supports("avx2")) {
        done = rgbBitsAvx2(p, n, out);
    }
#endif
    alignas(64) std::uint8_t flags[kChunk];
    for (; done < n; done += kChunk) {
        const std::size_t count = n - done < kChunk ? n - done : kChunk;
        rgbFlags(p + 3 * done, count, flags);
        packFlags(flags, count, out + done / 8);
    }
}

// 8-bit grey on an AVX2 processor: a sample is white from 128, its top bit; each 8 bytes of
// 32 reversed (the first pixel to the byte that movemask puts in the top bit), then one
// movemask gathers the 32 top bits as 4 bytes of bits. The pixels done, a multiple of 32.
#ifdef BWTALLY_AVX2
__attribute__((target("avx2"))) std::size_t greyBitsAvx2(const std::uint8_t* p, std::size_t n,
                                                         std::uint8_t* out) {
    const __m256i reversed = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                              7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    std::size_t done = 0;
    for (; n - done >= 32; done += 32, p += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const std::uint32_t bits =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_shuffle_epi8(v, reversed)));
        std::memcpy(out + done / 8, &bits, 4); // little-endian: the first byte first
    }
    return done;
}
#endif

void rgbaFlags(const std::uint8_t* __restrict p, std::size_t n, std::uint8_t* __restrict flags) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t luma = 299u * p[4 * i] + 587u * p[4 * i + 1] + 114u * p[4 * i + 2];
        const std::uint32_t a = p[4 * i + 3];
        flags[i] = luma * a + 255000u * (255u - a) >= 32512500u;
    }
}

void greyAlphaFlags(const std::uint8_t* __restrict p, std::size_t n,
                    std::uint8_t* __restrict flags) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = p[2 * i + 1];
        flags[i] = 1000u * p[2 * i] * a + 255000u * (255u - a) >= 32512500u;
    }
}

void greyFlags(const std::uint8_t* __restrict p, std::size_t n, std::uint8_t* __restrict flags) {
    for (std::size_t i = 0; i < n; ++i) {
        flags[i] = p[i] >> 7; // white from 128: 2 g >= 255
    }
}

// A row's `n` 8-bit grey pixels into bits from the top bit of out[0] on.
void greyBits(const std::uint8_t* p, std::size_t n, std::uint8_t* out) {
    std::size_t done = 0;
#ifdef BWTALLY_AVX2
    if (__builtin_cpu_supports("avx2")) {
        done = greyBitsAvx2(p, n, out);
    }
#endif
    alignas(64) std::uint8_t flags[kChunk];
    for (; done < n; done += kChunk) {
        const std::size_t count = n - done < kChunk ? n - done : kChunk;
        greyFlags(p + done, count, flags);
        packFlags(flags, count, out + done / 8);
    }
}

// Rows of packed bits, 1 white, copied as they are (the padding bits of the last byte
// cleared).
void copyBits(const std::uint8_t* band, std::size_t stride, std::uint32_t top, std::uint32_t rows,
              rule::BitPage& page) {
    const std::uint32_t rest = page.width % 8;
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* out = page.bits + (std::size_t{top} + r) * page.stride;
        std::memcpy(out, band + r * stride, page.stride);
        if (rest != 0) {
            out[page.stride - 1] &= static_cast<std::uint8_t>(0xFF00u >> rest);
        }
    }
}

void allWhite(std::uint32_t top, std::uint32_t rows, rule::BitPage& page) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* out = page.bits + (std::size_t{top} + r) * page.stride;
        std::memset(out, 0xFF, page.stride);
        if (page.width % 8 != 0) {
            out[page.stride - 1] = static_cast<std::uint8_t>(0xFF00u >> (page.width % 8));
        }
    }
}

// The rule for an opaque 8-bit pixel: white when L = 299 R + 587 G + 114 B reaches 127500,
// from three tables.
struct Weights {
    std::uint32_t w[3][256];
    Weights() {
        for (std::uint32_t v = 0; v < 256; ++v) {
            w[0][v] = 299 * v;
            w[1][v] = 587 * v;
            w[2][v] = 114 * v;
        }
    }
};

} // namespace

std::uint64_t rowBytes(const Layout& layout, std::uint32_t width) {
    const std::uint64_t w = width;
    switch (layout.kind) {
    case Kind::Bilevel:
    case Kind::White:
        return (w + 7) / 8;
    case Kind::GreyBits:
    case Kind::Palette:
        return (w * layout.bits + 7) / 8;
    case Kind::Grey8:
        return w;
    case Kind::GreyAlpha8:
    case Kind::Grey16:
    case Kind::Grey16WhiteIsZero:
        return 2 * w;
    case Kind::Rgb8:
        return 3 * w;
    case Kind::Rgba8:
    case Kind::Premultiplied8:
    case Kind::Cmyk8:
    case Kind::GreyAlpha16:
    case Kind::Grey32:
    case Kind::Float32:
        return 4 * w;
    case Kind::Rgb16:
        return 6 * w;
    case Kind::Rgba16:
    case Kind::Float64:
        return 8 * w;
    }
    return 0;
}

void bandToBits(const Layout& layout, const std::uint8_t* band, std::size_t stride,
                std::uint32_t top, std::uint32_t rows, rule::BitPage& page) {
    const bool t = layout.transparent;
    const std::uint32_t* tv = layout.transparentValue;
    switch (layout.kind) {
    case Kind::Bilevel:
        copyBits(band, stride, top, rows, page);
        break;
    case Kind::White:
        allWhite(top, rows, page);
        break;
    case Kind::GreyBits:
    case Kind::Grey8: {
        // Every 8-bit grey value (the packed ones spread over 0..255) looked up once.
        bool whiteGrey[256];
        for (std::uint32_t g = 0; g < 256; ++g) {
            whiteGrey[g] = !rule::blackGrey8(g) || (t && g == tv[0]);
        }
        if (layout.kind == Kind::Grey8 && !t) {
            for (std::uint32_t r = 0; r < rows; ++r) {
                greyBits(band + r * stride, page.width,
                         page.bits + (std::size_t{top} + r) * page.stride);
            }
            break;
        }
        if (layout.kind == Kind::Grey8) {
            packRows(band, stride, 1, top, rows, page,
                     [&](const std::uint8_t* p, std::uint32_t) { return whiteGrey[*p]; });
            break;
        }
        const std::uint32_t bits = layout.bits, most = (1u << bits) - 1;
        packRows(band, stride, 0, top, rows, page, [&](const std::uint8_t* p, std::uint32_t x) {
            return whiteGrey[rule::packedSample(p, bits, x) * 255 / most]; // spread, exactly
        });
        break;
    }
    case Kind::Palette: {
        const std::uint32_t bits = layout.bits;
        const bool* white = layout.whiteEntry;
        if (bits == 8) {
            packRows(band, stride, 1, top, rows, page,
                     [&](const std::uint8_t* p, std::uint32_t) { return white[*p]; });
        } else {
            packRows(band, stride, 0, top, rows, page, [&](const std::uint8_t* p, std::uint32_t x) {
                return white[rule::packedSample(p, bits, x)];
            });
        }
        break;
    }
    case Kind::GreyAlpha8:
        flagRows(band, stride, 2, top, rows, page, greyAlphaFlags);
        break;
    case Kind::Rgb8: {
        if (!t) {
            for (std::uint32_t r = 0; r < rows; ++r) {
                rgbBits(band + r * stride, page.width,
                        page.bits + (std::size_t{top} + r) * page.stride);
            }
            break;
        }
        static const Weights weights;
        const auto& w = weights.w;
        packRows(band, stride, 3, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t luma = w[0][p[0]] + w[1][p[1]] + w[2][p[2]];
            return luma >= 127500 || (t && p[0] == tv[0] && p[1] == tv[1] && p[2] == tv[2]);
        });
        break;
    }
    case Kind::Rgba8:
        flagRows(band, stride, 4, top, rows, page, rgbaFlags);
        break;
    case Kind::Premultiplied8:
        // Each colour is already times a / 255: over white the pixel is c + (255 - a), and
        // white when 299 r + 587 g + 114 b + 1000 (255 - a) reaches 127500.
        packRows(band, stride, 4, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            return 299u * p[0] + 587u * p[1] + 114u * p[2] + 1000u * (255u - p[3]) >= 127500;
        });
        break;
    case Kind::Cmyk8:
        packRows(band, stride, 4, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            return !rule::blackRgba(rule::inkToRgb(p[0], p[3]), rule::inkToRgb(p[1], p[3]),
                                    rule::inkToRgb(p[2], p[3]), 255, 255);
        });
        break;
    case Kind::Grey16:
        packRows(band, stride, 2, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t g = u16(p);
            return !rule::blackGrey16(g) || (t && g == tv[0]);
        });
        break;
    case Kind::Grey16WhiteIsZero:
        packRows(band, stride, 2, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            return !rule::blackGrey16(65535 - u16(p));
        });
        break;
    case Kind::GreyAlpha16:
        packRows(band, stride, 4, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t g = u16(p);
            return !rule::blackRgba(g, g, g, u16(p + 2), 65535);
        });
        break;
    case Kind::Rgb16:
        packRows(band, stride, 6, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t r = u16(p), g = u16(p + 2), b = u16(p + 4);
            return !rule::blackRgba(r, g, b, 65535, 65535) ||
                   (t && r == tv[0] && g == tv[1] && b == tv[2]);
        });
        break;
    case Kind::Rgba16:
        packRows(band, stride, 8, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            return !rule::blackRgba(u16(p), u16(p + 2), u16(p + 4), u16(p + 6), 65535);
        });
        break;
    case Kind::Grey32:
        packRows(band, stride, 4, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v >= 0x80000000u;
        });
        break;
    case Kind::Float32:
        packRows(band, stride, 4, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            float v;
            std::memcpy(&v, p, 4);
            return !(v < 0.5f); // one half is exact; NaN is not below it
        });
        break;
    case Kind::Float64:
        packRows(band, stride, 8, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            double v;
            std::memcpy(&v, p, 8);
            return !(v < 0.5);
        });
        break;
    }
}

void paletteWhites(const std::uint8_t* rgb, std::uint32_t entries, const std::uint8_t* alpha,
                   std::uint32_t alphas, bool whiteEntry[256]) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Past the entries the colour is black, its alpha still the one given.
        const bool entry = i < entries;
        const std::uint32_t a = alpha != nullptr && i < alphas ? alpha[i] : 255;
        whiteEntry[i] = !rule::blackRgba(entry ? rgb[3 * i] : 0, entry ? rgb[3 * i + 1] : 0,
                                         entry ? rgb[3 * i + 2] : 0, a, 255);
    }
}

} // namespace samples
