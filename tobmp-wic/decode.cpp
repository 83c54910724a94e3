// Pictures through the Windows Imaging Component: each page's samples read in bands of rows,
// in the pixel format that keeps them whole, and made black and white by the rule.
#include "decode.h"

#include <wincodec.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace decode {
namespace {

// Pixels decoded at a time, in whole rows: a few megabytes of samples at most.
constexpr std::uint64_t kBandPixels = std::uint64_t{1} << 20;

template <typename T> void release(T*& object) {
    // Sets the pointer to null after letting go, so the cleanup code can call this for pointers
    // that were not filled, or were released before, without asking which step failed.
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

std::wstring hresultText(HRESULT result) {
    // "0x" and eight digits take ten characters and the terminator, well within the 16.
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(result));
    return code;
}

// --- The file's own bytes, for facts: read through a window of 64 KiB.

struct FileWindow {
    // Lives only inside openPicture, which hands its address to facts as the context of a
    // ByteSource. The handle is borrowed: the Picture keeps it and closePicture closes it. Empty
    // `bytes` means that no part of the file is held.
    HANDLE file;
    std::uint64_t size; // the file's length
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes; // the window's bytes, from `start`
};

bool readFileAt(HANDLE file, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    // Goes on until the whole count has arrived, since a single read may give less than was asked.
    // A read of nothing is the end of the file and counts as failure; without that test the loop
    // would not end.
    while (count > 0) {
        OVERLAPPED at{};
        // The position travels with each request, in two halves of 32 bits, so no earlier seek
        // matters: offset 0x100000005 gives 5 in the low half and 1 in the high one.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD asked = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD got = 0;
        if (!ReadFile(file, into, asked, &got, &at) || got == 0) {
            return false;
        }
        into += got;
        offset += got;
        count -= got;
    }
    return true;
}

bool readThroughWindow(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    auto* window = static_cast<FileWindow*>(context);
    constexpr std::size_t kWindow = 1 << 16;
    // A request above 32 KiB goes straight to the file and leaves the window as it is, so one
    // large read does not throw away bytes that small reads may still want.
    if (count > kWindow / 2) {
        return readFileAt(window->file, offset, into, count);
    }
    // On a miss the window is filled again from the requested offset onwards, which suits a reader
    // that moves forward in small steps. Near the end it shrinks: at offset 90 of a file of 100
    // bytes it holds 10.
    if (offset < window->start || offset + count > window->start + window->bytes.size()) {
        window->start = offset;
        const std::uint64_t left = window->size - offset; // facts reads only within the file
        window->bytes.resize(left < kWindow ? static_cast<std::size_t>(left) : kWindow);
        if (window->bytes.size() < count ||
            !readFileAt(window->file, offset, window->bytes.data(), window->bytes.size())) {
            // The buffer may hold a partial read or old bytes under a new start. Emptying it makes
            // the next request read again and not take them for the file's.
            window->bytes.clear();
            return false;
        }
    }
    std::memcpy(into, window->bytes.data() + (offset - window->start), count);
    return true;
}

// --- Sample kinds: the pixel format read from WIC, and the rule applied to it.

// GreyBits: 1-, 2- or 4-bit grey, packed most significant first, read as stored (Windows'
// converters to 8 bits are not on every system). Bgr8 and Rgb8: opaque 8-bit colour as
// the decoder gives it (a JPEG's, a PNG's), with no conversion.
// Pbgra8 and Prgba8: 8-bit colour with associated (premultiplied) alpha, as stored.
enum class Samples {
    GreyBits,
    Grey8,
    Grey16,
    Bgr8,
    Rgb8,
    Bgra8,
    Pbgra8,
    Prgba8,
    Rgb16,
    Rgba16,
    GreyFloat,
    Cmyk8
};

// How a page travels from decodePage to bandToBits: the format to ask for, the bits that give the
// row's stride, and the kind of sample that picks the arithmetic. `opaque` is filled in by
// decodePage once the rest is chosen.
struct Road {
    Samples samples;
    WICPixelFormatGUID format; // what CopyPixels gives: the frame's own, or a converter's
    std::uint32_t bitsPerPixel;
    bool opaque = false; // a fourth sample that is no alpha (a TIFF's ExtraSamples 0)
};

bool same(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b) != 0;
}

// The format that keeps the frame's samples whole; false for one with no such road.
bool roadFor(const WICPixelFormatGUID& native, Road& road) {
    // A road with the native format is read directly; where it names another, decodePage puts a
    // WIC converter in between. The deep formats have to be named one by one, because whatever
    // reaches the last branch is read as 8-bit BGRA.
    if (same(native, GUID_WICPixelFormat16bppGray)) {
        road = {Samples::Grey16, native, 16};
    } else if (same(native, GUID_WICPixelFormat48bppRGB)) {
        road = {Samples::Rgb16, native, 48};
    } else if (same(native, GUID_WICPixelFormat64bppRGBA) ||
               same(native, GUID_WICPixelFormat64bppBGRA) ||
               same(native, GUID_WICPixelFormat48bppBGR) ||
               same(native, GUID_WICPixelFormat64bppRGB)) {
        // Four layouts share one road: 64-bit RGBA is read as it is and the others are converted
        // to it, so that one piece of code handles their order of colours and their missing alpha.
        road = {Samples::Rgba16, GUID_WICPixelFormat64bppRGBA, 64};
    } else if (same(native, GUID_WICPixelFormat32bppGrayFloat)) {
        road = {Samples::GreyFloat, native, 32};
    } else if (same(native, GUID_WICPixelFormat32bppCMYK)) {
        road = {Samples::Cmyk8, native, 32};
    } else if (same(native, GUID_WICPixelFormatBlackWhite)) {
        road = {Samples::GreyBits, native, 1};
    } else if (same(native, GUID_WICPixelFormat2bppGray)) {
        road = {Samples::GreyBits, native, 2};
    } else if (same(native, GUID_WICPixelFormat4bppGray)) {
        road = {Samples::GreyBits, native, 4};
    } else if (same(native, GUID_WICPixelFormat8bppGray)) {
        road = {Samples::Grey8, native, 8};
    } else if (same(native, GUID_WICPixelFormat24bppBGR)) {
        road = {Samples::Bgr8, native, 24};
    } else if (same(native, GUID_WICPixelFormat24bppRGB)) {
        road = {Samples::Rgb8, native, 24};
    } else if (same(native, GUID_WICPixelFormat64bppCMYK) ||
               same(native, GUID_WICPixelFormat40bppCMYKAlpha) ||
               same(native, GUID_WICPixelFormat80bppCMYKAlpha) ||
               same(native, GUID_WICPixelFormat32bppPBGRA) ||
               same(native, GUID_WICPixelFormat32bppPRGBA) ||
               same(native, GUID_WICPixelFormat64bppPRGBA) ||
               same(native, GUID_WICPixelFormat128bppRGBAFloat) ||
               same(native, GUID_WICPixelFormat128bppRGBFloat) ||
               same(native, GUID_WICPixelFormat128bppPRGBAFloat)) {
        // decodePage turns to this function only after it has picked out the TIFF pages with 8-bit
        // associated alpha, so those premultiplied formats do not end here.
        return false; // samples that 8 bits would cut, or premultiplied ones
    } else {
        // Palettes, 8-bit colour with or without alpha: 32-bit BGRA holds them exactly.
        road = {Samples::Bgra8, GUID_WICPixelFormat32bppBGRA, 32};
    }
    return true;
}

// The refusal for a palette PNG whose pixels use an index past its palette's entries, or
// empty: the format makes that an error, and decoders fill the missing entries each its
// own way. The indices are read as stored, a band of rows at a time.
std::wstring paletteIndexRefusal(IWICBitmapSource* frame, const WICPixelFormatGUID& native,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t entries) {
    std::uint32_t bits = 0;
    if (same(native, GUID_WICPixelFormat1bppIndexed)) {
        bits = 1;
    } else if (same(native, GUID_WICPixelFormat2bppIndexed)) {
        bits = 2;
    } else if (same(native, GUID_WICPixelFormat4bppIndexed)) {
        bits = 4;
    } else if (same(native, GUID_WICPixelFormat8bppIndexed)) {
        bits = 8;
    } else {
        return L""; // no indices to see (a decoder that gives colours)
    }
    // Rounded up to whole bytes: 5 pixels of 4 bits are 20 bits, so 3 bytes a row.
    const std::uint64_t stride = (std::uint64_t{width} * bits + 7) / 8;
    // A width of 3000 gives 349 rows to a band. A row longer than kBandPixels would give 0, and
    // the loop below would not move on, so it gets one row; a width of 0 is caught before the
    // division.
    const std::uint64_t bandRows =
        width == 0 ? 1 : (kBandPixels / width > 0 ? kBandPixels / width : 1);
    const std::uint64_t rows = bandRows < height ? bandRows : height;
    if (stride * rows > UINT_MAX) {
        return L""; // the decoding that follows refuses it for memory
    }
    // The extra byte keeps the buffer from being empty when the picture has no area.
    std::vector<std::uint8_t> band(static_cast<std::size_t>(stride * rows) + 1);
    std::uint32_t largest = 0;
    for (std::uint64_t top = 0; top < height; top += rows) {
        // The last band is cut to what remains: 1000 rows in bands of 349 come as 349, 349 and
        // 302.
        const std::uint64_t count = height - top < rows ? height - top : rows;
        const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width),
                           static_cast<INT>(count)};
        if (FAILED(frame->CopyPixels(&rect, static_cast<UINT>(stride),
                                     static_cast<UINT>(stride * count), band.data()))) {
            return L""; // the decoding that follows says why
        }
        for (std::uint64_t y = 0; y < count; ++y) {
            const std::uint8_t* row = band.data() + y * stride;
            // Stops at the width, so the bits that fill up a row's last byte are not taken for an
            // index.
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t index = rule::packedSample(row, bits, x);
                largest = index > largest ? index : largest;
            }
        }
    }
    // With 4 entries the valid indices are 0 to 3, so a largest index of 4 is already past the
    // palette.
    if (largest < entries) {
        return L"";
    }
    return L"its pixels use palette index " + std::to_wstring(largest) + L", past the " +
           std::to_wstring(entries) + L" entries of its palette (a damaged PNG)";
}

// A PNG's transparent grey or colour, in the scale of the samples read.
struct Transparent {
    // While this is false no pixel counts as transparent, whatever the values hold. Grey uses
    // value[0] only.
    bool present = false;
    std::uint32_t value[3] = {0, 0, 0};
};

Transparent transparentFor(const Picture& picture, Samples samples) {
    Transparent t;
    const facts::PngFacts& png = picture.png;
    // The values in the file are in the picture's own depth, and the samples may have been spread
    // since. Each branch therefore accepts only pairs of depth and sample kind whose scale it
    // knows, and any other pair gives no transparent colour.
    if (picture.kind != facts::Kind::Png || !png.transparentColour) {
        return t;
    }
    if (png.colour == 0 && png.depth <= 8 &&
        (samples == Samples::Grey8 || samples == Samples::GreyBits)) {
        // 1-, 2- and 4-bit grey is read spread over 0..255; tRNS is as stored.
        const std::uint32_t top = (1u << png.depth) - 1;
        // A value above the depth's maximum can't match any stored sample and is dropped. For the
        // rest the scaling is exact, as 255 is a multiple of 1, 3 and 15: a 4-bit 5 becomes 5 *
        // 255 / 15 = 85, the same sum that bandToBits does for the samples.
        if (png.transparent[0] <= top) {
            t.present = true;
            t.value[0] = png.transparent[0] * 255 / top;
        }
    } else if (png.colour == 0 && png.depth == 16 && samples == Samples::Grey16) {
        t.present = true;
        t.value[0] = png.transparent[0];
    } else if (png.colour == 2 &&
               ((png.depth == 8 && (samples == Samples::Bgra8 || samples == Samples::Bgr8 ||
                                    samples == Samples::Rgb8)) ||
                (png.depth == 16 && (samples == Samples::Rgb16 || samples == Samples::Rgba16)))) {
        t.present = true;
        // Copied without scaling, since the accepted pairs read the samples at the depth stored in
        // the file.
        for (int c = 0; c < 3; ++c) {
            t.value[c] = png.transparent[c];
        }
    }
    return t;
}

std::uint16_t sample16(const std::uint8_t* p) {
    // Put together from single bytes, so `p` need not be aligned to two bytes: 0x34 then 0x12
    // gives 0x1234.
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); // WIC's samples: native order
}

// Each row of a band into the page's bits, eight pixels a byte: `white(p, x)` for the
// pixel at `p`, column `x`; pixels `step` bytes apart (0: packed, `white` finds its bits).
template <typename White>
void packRows(const std::uint8_t* band, std::size_t stride, std::uint32_t step, std::uint32_t top,
              std::uint32_t rows, rule::BitPage& page, White white) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* p = band + r * stride;
        // The band is counted from its own first row and the page from the picture's, so `top` is
        // added on the page's side only.
        std::uint8_t* out = page.bits + (std::size_t{top} + r) * page.stride;
        std::uint32_t x = 0;
        const std::size_t whole = page.width / 8;
        for (std::size_t byte = 0; byte < whole; ++byte) {
            unsigned value = 0;
            for (int bit = 0; bit < 8; ++bit, ++x, p += step) {
                // Shifting left puts the leftmost pixel in the highest bit, with 1 for white: a
                // white pixel followed by seven black ones gives 0x80.
                value = (value << 1) | static_cast<unsigned>(white(p, x)); // no branch a pixel
            }
            out[byte] = static_cast<std::uint8_t>(value);
        }
        // Holds only when the width is no multiple of 8. For a width of 10 the last byte has two
        // pixels: white then black is binary 10, shifted by 6 to 0x80. The six bits below them
        // stay 0, and a shift by a full 8 does not arise.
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

// One band's samples (`rows` rows from `top`) into the page's bits, by the rule.
void bandToBits(const Road& road, const Transparent& t, const std::uint8_t* band,
                std::size_t stride, std::uint32_t top, std::uint32_t rows, rule::BitPage& page) {
    // Comes to 0 for packed samples of 1, 2 or 4 bits; packRows then leaves its pointer at the
    // row's start and the column number finds the pixel.
    const std::uint32_t step = road.bitsPerPixel / 8;
    // A pixel of the transparent colour lets the white page show through, so the cases that use
    // this count it as white whatever its own lightness is.
    auto colour = [&t](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return t.present && r == t.value[0] && g == t.value[1] && b == t.value[2];
    };
    switch (road.samples) {
    case Samples::GreyBits:
    case Samples::Grey8: {
        // Every 8-bit grey value (the packed ones spread over 0..255) looked up once.
        bool whiteGrey[256];
        for (std::uint32_t g = 0; g < 256; ++g) {
            whiteGrey[g] = !rule::blackGrey8(g) || (t.present && g == t.value[0]);
        }
        if (road.samples == Samples::Grey8) {
            packRows(band, stride, 1, top, rows, page,
                     [&](const std::uint8_t* p, std::uint32_t) { return whiteGrey[*p]; });
            break;
        }
        // A 2-bit sample of 2 becomes 2 * 255 / 3 = 170, so one table of 256 entries serves the
        // packed depths and Grey8 alike. The transparent value was spread in the same way, so the
        // two can be compared.
        const std::uint32_t bits = road.bitsPerPixel, most = (1u << bits) - 1;
        packRows(band, stride, 0, top, rows, page, [&](const std::uint8_t* p, std::uint32_t x) {
            return whiteGrey[rule::packedSample(p, bits, x) * 255 / most]; // spread, exactly
        });
        break;
    }
    case Samples::Grey16:
        // Tested pixel by pixel, with the transparent value compared in the full 16 bits as
        // stored.
        packRows(band, stride, step, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t g = sample16(p);
            return !rule::blackGrey16(g) || (t.present && g == t.value[0]);
        });
        break;
    case Samples::Bgr8:
    case Samples::Rgb8: {
        // Opaque: white when L = 299 R + 587 G + 114 B reaches 127500, from three tables.
        std::uint32_t weighted[3][256];
        // The weights add up to 1000, so white reaches 255000 and the limit is half of that, in
        // whole numbers. Pure green gives 587 * 255 = 149685 and is white; pure red gives 76245
        // and is black.
        for (std::uint32_t v = 0; v < 256; ++v) {
            weighted[0][v] = 299 * v;
            weighted[1][v] = 587 * v;
            weighted[2][v] = 114 * v;
        }
        // The two layouts differ only in which end holds red; green is in the middle of both.
        const int red = road.samples == Samples::Rgb8 ? 0 : 2, blue = 2 - red;
        packRows(band, stride, step, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t luma =
                weighted[0][p[red]] + weighted[1][p[1]] + weighted[2][p[blue]];
            return luma >= 127500 || colour(p[red], p[1], p[blue]);
        });
        break;
    }
    case Samples::Bgra8: {
        // When the fourth sample is no alpha, 255 takes its place and the colour is judged alone;
        // otherwise a meaningless byte would lighten the pixel.
        const bool opaque = road.opaque;
        packRows(band, stride, step, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            return !rule::blackRgba(p[2], p[1], p[0], opaque ? 255 : p[3], 255) ||
                   colour(p[2], p[1], p[0]);
        });
        break;
    }
    case Samples::Pbgra8:
    case Samples::Prgba8: {
        // Each colour is already times a / 255: over white the pixel is c + (255 - a), and
        // white when 299 r + 587 g + 114 b + 1000 (255 - a) reaches 127500.
        const int red = road.samples == Samples::Prgba8 ? 0 : 2, blue = 2 - red;
        packRows(band, stride, step, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            // Black at alpha 128 gives 1000 * 127 = 127000 and stays black; at alpha 127 it gives
            // 128000 and is white. The colours are not multiplied by alpha again, as they already
            // hold that factor.
            const std::uint32_t overWhite =
                299u * p[red] + 587u * p[1] + 114u * p[blue] + 1000u * (255u - p[3]);
            return overWhite >= 127500;
        });
        break;
    }
    case Samples::Rgb16:
    case Samples::Rgba16: {
        // Rgb16 has no fourth sample: the bytes at p + 6 belong to the next pixel, or lie past the
        // band after the last one, so they are read for Rgba16 only.
        const bool alpha = road.samples == Samples::Rgba16 && !road.opaque;
        packRows(band, stride, step, top, rows, page, [&](const std::uint8_t* p, std::uint32_t) {
            const std::uint32_t r = sample16(p), g = sample16(p + 2), b = sample16(p + 4);
            return !rule::blackRgba(r, g, b, alpha ? sample16(p + 6) : 65535, 65535) ||
                   colour(r, g, b);
        });
        break;
    }
    case Samples::GreyFloat:
        packRows(band, stride, step, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            float v;
            // Copied out as bytes because the band is an array of bytes; reading it through a
            // float pointer would break the language's aliasing rules.
            std::memcpy(&v, p, 4);
            return !rule::blackFloat(v);
        });
        break;
    case Samples::Cmyk8:
        packRows(band, stride, step, top, rows, page, [](const std::uint8_t* p, std::uint32_t) {
            // Each ink is joined with the black ink at p[3] to give one colour sample, and the
            // result is judged as opaque. decodePage comes here only when no ICC profile could be
            // applied.
            return !rule::blackRgba(rule::inkToRgb(p[0], p[3]), rule::inkToRgb(p[1], p[3]),
                                    rule::inkToRgb(p[2], p[3]), 255, 255);
        });
        break;
    }
}

bool allocatePage(Page& page, std::uint32_t width, std::uint32_t height) {
    page.bits.width = width;
    page.bits.height = height;
    page.bits.stride = (std::size_t{width} + 7) / 8;
    // Worked out in 64 bits, so that a size which size_t can't hold is seen as such and not cut.
    // An empty page still asks for one byte, which leaves null to mean failure alone.
    const std::uint64_t bytes = std::uint64_t{page.bits.stride} * height;
    page.bits.bits = static_cast<std::uint8_t*>(
        bytes <= SIZE_MAX ? std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1)
                          : nullptr);
    return page.bits.bits != nullptr;
}

std::wstring memoryRefusal(std::uint32_t width, std::uint32_t height) {
    return L"not enough memory to decode a page of " + std::to_wstring(width) + L" x " +
           std::to_wstring(height) + L" pixels (" + std::to_wstring(std::uint64_t{width} * height) +
           L" pixels)";
}

// CMYK with an ICC profile, through Windows' colour management into sRGB; null when the
// frame has no profile or Windows can't use it (the rule's formula then applies).
IWICBitmapSource* throughProfile(Picture& picture, IWICBitmapFrameDecode* frame,
                                 const std::vector<std::uint8_t>& icc) {
    IWICColorContext* source = nullptr;
    IWICColorContext* target = nullptr;
    IWICColorTransform* transform = nullptr;
    UINT count = 0;
    // The steps run as one chain that stops at the first failure. Whatever was created by then is
    // released below, and null sends decodePage back to the plain CMYK arithmetic.
    bool ready = SUCCEEDED(picture.factory->CreateColorContext(&source));
    // The profile Windows finds in the frame comes first; when it gives none, the bytes that facts
    // read from the file's own tags fill the same context.
    if (ready && !(SUCCEEDED(frame->GetColorContexts(1, &source, &count)) && count >= 1)) {
        ready = !icc.empty() &&
                SUCCEEDED(source->InitializeFromMemory(icc.data(), static_cast<UINT>(icc.size())));
    }
    ready = ready && SUCCEEDED(picture.factory->CreateColorContext(&target)) &&
            SUCCEEDED(target->InitializeFromExifColorSpace(1)) && // 1: sRGB
            SUCCEEDED(picture.factory->CreateColorTransformer(&transform)) &&
            SUCCEEDED(transform->Initialize(frame, source, target, GUID_WICPixelFormat32bppBGRA));
    // The contexts are let go on both outcomes. The transform is the one object that leaves this
    // function, and the caller must release it.
    release(source);
    release(target);
    if (!ready) {
        release(transform);
        return nullptr;
    }
    return transform;
}

// --- GIF: each frame's palette indices from Windows, composited by gif.cpp.

bool compositeGifFrame(Picture& picture, std::uint32_t index, std::wstring& reason) {
    const std::uint32_t width = picture.gif.width, height = picture.gif.height;
    // The canvas is made ready before the frame is decoded and drawn. A false here is reported as
    // lack of memory, with the size of the whole picture.
    if (!gif::beginFrame(picture.canvas, picture.gif, index)) {
        reason = memoryRefusal(width, height);
        return false;
    }
    IWICBitmapFrameDecode* decoded = nullptr;
    UINT frameWidth = 0, frameHeight = 0;
    HRESULT result = picture.decoder->GetFrame(picture.frames[index], &decoded);
    if (SUCCEEDED(result)) {
        result = decoded->GetSize(&frameWidth, &frameHeight);
    }
    gif::Bytes indices;
    // Kept apart from `result`, because running out of memory here leaves `result` a success; the
    // tests below need both to choose the right words.
    bool memory = true;
    if (SUCCEEDED(result)) {
        WICPixelFormatGUID format{};
        decoded->GetPixelFormat(&format);
        // One byte a pixel, under 4 GiB: the stride and size CopyPixels takes are 32-bit.
        const std::uint64_t size = std::uint64_t{frameWidth} * frameHeight;
        // gif::drawFrame is handed palette indices, one byte a pixel, so a frame that Windows
        // gives in another format is treated as a failed decoding and not guessed at.
        if (!same(format, GUID_WICPixelFormat8bppIndexed)) {
            result = E_UNEXPECTED;
        } else if (size > UINT_MAX || !gif::allocateBytes(indices, size)) {
            memory = false;
        } else {
            result = decoded->CopyPixels(nullptr, frameWidth, static_cast<UINT>(indices.size),
                                         indices.data);
        }
    }
    release(decoded);
    if (!memory) {
        reason = memoryRefusal(frameWidth, frameHeight);
        return false;
    }
    if (FAILED(result)) {
        // The buffer may have been filled in part before CopyPixels failed, so it is given back on
        // this path as well as after the drawing.
        gif::freeBytes(indices);
        reason = L"Windows could not decode its frame " + std::to_wstring(index + 1) + L" (error " +
                 hresultText(result) + L")";
        return false;
    }
    gif::drawFrame(picture.canvas, picture.gif, index, indices.data, frameWidth, frameHeight);
    gif::freeBytes(indices);
    return true;
}

bool decodeGifPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason) {
    const std::uint32_t width = picture.gif.width, height = picture.gif.height;
    // A page is what the canvas shows after its frame, so the frames before it must have been
    // drawn. Page 0 starts afresh; a later page goes on from the canvas's nextFrame. Pages are
    // therefore to be asked for in rising order, and going on saves drawing the earlier frames
    // again.
    for (std::uint32_t f = index == 0 ? 0 : picture.canvas.nextFrame; f <= index; ++f) {
        if (!compositeGifFrame(picture, f, reason)) {
            return false;
        }
    }
    if (!allocatePage(page, width, height)) {
        reason = memoryRefusal(width, height);
        return false;
    }
    // Only the black and white copy goes to the page. The canvas stays with the Picture, because
    // the next frame is drawn over it.
    gif::canvasToBits(picture.canvas, page.bits);
    return true;
}

// The refusal for `compressed` bytes that can't hold the rows of a `width` x `height`
// picture of the PNG's samples (`data` names them), or empty: Deflate gives at most 1032
// bytes for each byte it reads.
std::wstring rowsHeldRefusal(const facts::PngFacts& png, std::uint32_t width, std::uint32_t height,
                             std::uint64_t compressed, const std::wstring& data) {
    // Only the fields that decide how long the rows are get filled in, with the size asked about:
    // an animation's frame may be smaller than its picture.
    facts::PngFacts rows; // the layout alone, at that size
    rows.width = width;
    rows.height = height;
    rows.depth = png.depth;
    rows.colour = png.colour;
    rows.interlaced = png.interlaced;
    const std::uint64_t expected = facts::pngRowsSize(rows);
    // 10 compressed bytes can give at most 10320, so with the allowance of 64 a frame may need up
    // to 10384 bytes of rows. The callers ask this before they reserve memory for pixels, so a
    // tiny file that claims a huge size costs nothing.
    if (expected <= 1032 * compressed + 64) {
        return L"";
    }
    return data + L" ends early: " + std::to_wstring(compressed) + L" bytes of it can't hold the " +
           std::to_wstring(expected) + L" bytes of its rows (a truncated file?)";
}

// --- APNG: each frame's rows wrapped as a PNG of its own, decoded by Windows from memory,
// and composited by apng.cpp.

void putBigU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // The highest byte goes first, as PNG stores its numbers: 0x01020304 is written as 01 02
        // 03 04.
        out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

void appendChunk(std::uint8_t*& out, const char* type, const std::uint8_t* body,
                 std::uint32_t length) {
    putBigU32(out, length);
    std::memcpy(out + 4, type, 4);
    // A null body with a length means that the caller has already put the bytes at out + 8. They
    // must be there before the next step, because the checksum runs over the type and the body.
    if (body != nullptr && length != 0) {
        std::memcpy(out + 8, body, length);
    }
    putBigU32(out + 8 + length, facts::pngCrc(out + 4, std::size_t{length} + 4));
    // Moves the caller's pointer past the length, type and checksum, 12 bytes, and the body, so
    // that the next chunk follows directly.
    out += 12 + std::size_t{length};
}

// Frame `index` as a PNG of its own: the picture's header at the frame's size, its
// palette, the frame's rows as IDAT chunks (no tRNS: the transparency is applied here, from
// the picture's own). False when the memory can't be had or the file can't be read.
bool wrapFrame(const Picture& picture, std::uint32_t index, gif::Bytes& wrapped) {
    const facts::PngFacts& png = picture.png;
    const facts::PngFrame& frame = png.frames[index];
    const std::vector<facts::PngData>& data = frame.fromIdat ? png.idat : frame.data;
    const bool palette = png.colour == 3 && !png.palette.empty();
    // 8 bytes of signature, 25 of IHDR (12 + 13) and 12 of IEND. With a palette of 768 bytes and
    // one piece of 1000 the sum is 45 + 780 + 1012 = 1837. It must agree with what is written
    // below, which does not check the room left.
    std::uint64_t size = 8 + 25 + 12 + (palette ? 12 + png.palette.size() : 0);
    for (const facts::PngData& piece : data) {
        size += 12 + std::uint64_t{piece.length}; // within the file: at most its size
    }
    if (size > UINT_MAX || !gif::allocateBytes(wrapped, size)) {
        return false; // (Windows' streams from memory are sized in 32 bits)
    }
    std::uint8_t* out = wrapped.data;
    std::memcpy(out, "\x89PNG\r\n\x1a\n", 8);
    out += 8;
    // The frame takes over the picture's depth, colour type and methods, since its rows were
    // packed by them. The first eight bytes are filled in next with the frame's own width and
    // height.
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
                               png.compression,
                               png.filter,
                               static_cast<std::uint8_t>(png.interlaced ? 1 : 0)};
    putBigU32(header, frame.width);
    putBigU32(header + 4, frame.height);
    appendChunk(out, "IHDR", header, 13);
    if (palette) {
        appendChunk(out, "PLTE", png.palette.data(),
                    static_cast<std::uint32_t>(png.palette.size()));
    }
    for (const facts::PngData& piece : data) {
        // Read straight to where the chunk's body belongs, 8 bytes on, which leaves room for the
        // length and type that appendChunk then writes in front. This spares a second buffer for
        // the compressed data.
        if (!readFileAt(picture.file, piece.at, out + 8, piece.length)) {
            gif::freeBytes(wrapped);
            return false;
        }
        appendChunk(out, "IDAT", nullptr, piece.length); // its body read in place
    }
    appendChunk(out, "IEND", nullptr, 0);
    return true;
}

// Frame `index`'s pixels as RGBA into `rgba` (its width x height), from Windows' decoding
// of its wrapped PNG; false with the reason.
bool decodeApngFrame(Picture& picture, std::uint32_t index, const gif::Bytes& wrapped,
                     std::uint8_t* rgba, std::wstring& reason) {
    const facts::PngFacts& png = picture.png;
    const facts::PngFrame& frame = png.frames[index];
    const std::wstring number = std::to_wstring(index + 1);
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* decoded = nullptr;
    IWICBitmapSource* source = nullptr;
    HRESULT result = picture.factory->CreateStream(&stream);
    if (SUCCEEDED(result)) {
        // The stream reads from this memory without copying it, so `wrapped` has to stay until the
        // stream is released; compositeApngFrame frees it after this function returns.
        result = stream->InitializeFromMemory(wrapped.data, static_cast<DWORD>(wrapped.size));
    }
    if (SUCCEEDED(result)) {
        result = picture.factory->CreateDecoderFromStream(stream, nullptr,
                                                          WICDecodeMetadataCacheOnDemand, &decoder);
    }
    if (SUCCEEDED(result)) {
        result = decoder->GetFrame(0, &decoded);
    }
    WICPixelFormatGUID native{};
    if (SUCCEEDED(result)) {
        result = decoded->GetPixelFormat(&native);
    }
    // Grey and palette indices as stored; colour through Windows' converter to 8-bit BGRA.
    std::uint32_t bits = 32;
    enum { Grey, Indices, Colour } samples = Colour;
    const struct {
        const GUID* format;
        std::uint32_t bits;
        bool indices;
    } stored[] = {
        {&GUID_WICPixelFormatBlackWhite, 1, false}, {&GUID_WICPixelFormat2bppGray, 2, false},
        {&GUID_WICPixelFormat4bppGray, 4, false},   {&GUID_WICPixelFormat8bppGray, 8, false},
        {&GUID_WICPixelFormat1bppIndexed, 1, true}, {&GUID_WICPixelFormat2bppIndexed, 2, true},
        {&GUID_WICPixelFormat4bppIndexed, 4, true}, {&GUID_WICPixelFormat8bppIndexed, 8, true}};
    // No match leaves 32 bits and Colour, which is also what a failed start leaves; the steps
    // after it then do nothing, because they ask `result` first.
    for (const auto& s : stored) {
        if (same(native, *s.format)) {
            bits = s.bits;
            samples = s.indices ? Indices : Grey;
        }
    }
    if (SUCCEEDED(result) && samples == Colour && !same(native, GUID_WICPixelFormat32bppBGRA)) {
        IWICFormatConverter* converter = nullptr;
        result = picture.factory->CreateFormatConverter(&converter);
        if (SUCCEEDED(result)) {
            result = converter->Initialize(decoded, GUID_WICPixelFormat32bppBGRA,
                                           WICBitmapDitherTypeNone, nullptr, 0,
                                           WICBitmapPaletteTypeCustom);
        }
        // `source` takes over the converter even when Initialize failed, so that the release below
        // covers it. In the other branch it takes a reference of its own, and both can then be
        // released in the same way.
        source = converter;
    } else if (SUCCEEDED(result)) {
        source = decoded;
        source->AddRef();
    }
    // A band of rows at a time: the stride and size CopyPixels takes are 32-bit.
    const std::uint64_t stride = (std::uint64_t{frame.width} * bits + 7) / 8;
    // The division relies on a width above 0. apngRefusal turns away a picture with a frame that
    // has no pixels when it is opened, before any frame gets here.
    const std::uint64_t bandRows = kBandPixels / frame.width > 0 ? kBandPixels / frame.width : 1;
    const std::uint64_t rows = bandRows < frame.height ? bandRows : frame.height;
    gif::Bytes band;
    bool memory = true;
    if (SUCCEEDED(result)) {
        memory = stride * rows <= UINT_MAX && gif::allocateBytes(band, stride * rows);
    }
    // Gathered over the rows and judged once at the end. That is early enough, since the caller
    // draws the frame only when this function returns true.
    std::uint32_t largest = 0;
    for (std::uint64_t top = 0; SUCCEEDED(result) && memory && top < frame.height; top += rows) {
        const std::uint64_t count = frame.height - top < rows ? frame.height - top : rows;
        const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(frame.width),
                           static_cast<INT>(count)};
        result = source->CopyPixels(&rect, static_cast<UINT>(stride),
                                    static_cast<UINT>(stride * count), band.data);
        for (std::uint64_t y = 0; SUCCEEDED(result) && y < count; ++y) {
            const std::uint8_t* row = band.data + y * stride;
            // The band holds rows of the stored samples and `rgba` the whole frame at 4 bytes a
            // pixel, so the row is found from `top` as well as `y`.
            std::uint8_t* out = rgba + (top + y) * frame.width * 4;
            if (samples == Grey) {
                apng::greyRowToRgba(png, row, bits, frame.width, out);
            } else if (samples == Indices) {
                apng::indexRowToRgba(png, row, bits, frame.width, out, largest);
            } else {
                apng::bgraRowToRgba(png, row, frame.width, out);
            }
        }
    }
    // From here on the results are only looked at: everything taken is given back first, so none
    // of the returns below needs a cleanup of its own.
    gif::freeBytes(band);
    release(source);
    release(decoded);
    release(decoder);
    release(stream);
    if (!memory || result == E_OUTOFMEMORY) {
        reason = memoryRefusal(frame.width, frame.height);
        return false;
    }
    if (FAILED(result)) {
        reason = L"Windows could not decode its frame " + number +
                 L": the data is damaged or ends early (error " + hresultText(result) + L")";
        return false;
    }
    // Indices count from 0, so one equal to the number of entries is already past the palette. The
    // message uses the frame's number from 1.
    if (samples == Indices && largest >= png.paletteEntries) {
        reason = L"its frame " + number + L" uses palette index " + std::to_wstring(largest) +
                 L", past the " + std::to_wstring(png.paletteEntries) +
                 L" entries of its palette (a damaged PNG)";
        return false;
    }
    return true;
}

bool compositeApngFrame(Picture& picture, std::uint32_t index, std::wstring& reason) {
    const facts::PngFrame& frame = picture.png.frames[index];
    // Asked before the canvas and the buffers below, so a frame whose data can't fill its rows is
    // refused without reserving memory for it.
    reason = rowsHeldRefusal(picture.png, frame.width, frame.height,
                             frame.fromIdat ? picture.png.idatBytes : frame.dataBytes,
                             L"its frame " + std::to_wstring(index + 1) + L"'s pixel data");
    if (!reason.empty()) {
        return false;
    }
    gif::Bytes wrapped, rgba;
    // The three steps run in this order and stop at the first that fails, so the frame is not read
    // from the file when the canvas can't be had.
    if (!apng::beginFrame(picture.apngCanvas, picture.png, index) ||
        !wrapFrame(picture, index, wrapped) ||
        !gif::allocateBytes(rgba, std::uint64_t{frame.width} * frame.height * 4)) {
        gif::freeBytes(wrapped);
        reason = memoryRefusal(picture.png.width, picture.png.height);
        return false;
    }
    const bool decoded = decodeApngFrame(picture, index, wrapped, rgba.data, reason);
    // A frame that failed to decode is not drawn, and the function returns false, so
    // decodeApngPage makes no page from the canvas as it stands then.
    if (decoded) {
        apng::drawFrame(picture.apngCanvas, picture.png, index, rgba.data);
    }
    gif::freeBytes(wrapped);
    gif::freeBytes(rgba);
    return decoded;
}

// Page `index` of an animated PNG past its first: the frames composited up to its own.
bool decodeApngPage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason) {
    // When the animation's first frame is the IDAT picture, page and frame numbers agree.
    // Otherwise page 0 is a still picture outside the animation, and page 1 shows frame 0.
    // decodePage calls this only for pages above 0, so the subtraction does not wrap.
    const std::uint32_t frame = picture.png.frames.front().fromIdat ? index : index - 1;
    const std::uint32_t width = picture.png.width, height = picture.png.height;
    const std::uint32_t next = picture.apngCanvas.nextFrame;
    // Goes on from the canvas when that has not passed the wanted frame, and starts again from
    // frame 0 when it has or when nothing was drawn. For page 1 of a fresh picture whose first
    // frame is its IDAT, frames 0 and 1 are drawn, as page 0 was decoded without the canvas.
    for (std::uint32_t f = next <= frame && next != 0 ? next : 0; f <= frame; ++f) {
        if (!compositeApngFrame(picture, f, reason)) {
            return false;
        }
    }
    if (!allocatePage(page, width, height)) {
        reason = memoryRefusal(width, height);
        return false;
    }
    apng::canvasToBits(picture.apngCanvas, page.bits);
    return true;
}

// --- Opening.

std::wstring missingDecoder(facts::Kind kind) {
    // The kind was told from the file's bytes by facts::kindOf, so the advice fits the content
    // even when the name ends otherwise.
    switch (kind) {
    case facts::Kind::WebP:
        return L"a WebP picture, which this Windows can't read: install the WebP Image "
               L"Extensions from the Microsoft Store, or convert it with bwtally-tobmp.py";
    case facts::Kind::Heif:
        return L"a HEIF picture, which this Windows can't read: install the HEIF Image "
               L"Extensions from the Microsoft Store, or convert it with bwtally-tobmp.py";
    case facts::Kind::Avif:
        return L"an AVIF picture, which this Windows can't read: install the AV1 Video "
               L"Extension from the Microsoft Store, or convert it with bwtally-tobmp.py";
    case facts::Kind::JpegXl:
        return L"a JPEG XL picture, which this Windows can't read: install the JPEG XL Image "
               L"Extension from the Microsoft Store, or convert it with bwtally-tobmp.py";
    default:
        return L"not a picture that Windows can read (bwtally-tobmp.py reads more kinds, "
               L"through Pillow)";
    }
}

// A TIFF page's samples that bwtally-tobmp.py can't read at their full depth on every
// Pillow: refused by both, in the same words.
std::wstring tiffSamplesRefusal(const facts::PageFacts& page) {
    // The tests go by the page's own tags, where sample format 3 is floating point, photometric 5
    // is CMYK and extra sample 1 is associated alpha. decodePage asks this for one page at a time,
    // so other pages of the file can still be converted.
    if (page.bitsPerSample == 16 && page.sampleFormat == 3) {
        return L"16-bit floating-point samples, which not every Pillow reads (9.x does not)";
    }
    if (page.bitsPerSample == 16 && page.photometric == 5) {
        return L"16-bit CMYK samples, which Pillow reads only at 8 bits";
    }
    if (page.bitsPerSample == 16 && page.extraSamples == 1) {
        return L"16-bit associated (premultiplied) alpha, which Pillow reads only at 8 bits";
    }
    return L"";
}

// A TIFF whose chain of pages does not end as it must: refused before any decoder reads
// it (one that loops back has no last page), with the same words as bwtally-tobmp.py.
std::wstring tiffChainRefusal(const Picture& picture) {
    switch (picture.tiffChain) {
    case facts::TiffChain::LoopsBack:
        return L"its chain of pages loops back to a page before (a damaged TIFF)";
    case facts::TiffChain::CutShort:
        // The pages read so far are whole, so the one that fails is the next: after 3 pages the
        // message names page 4.
        return L"its page " + std::to_wstring(picture.pages.size() + 1) +
               L" is past the end of the file (a truncated TIFF?)";
    case facts::TiffChain::TooLong:
        return L"it has more than " + std::to_wstring(facts::kTiffPagesLimit) +
               L" pages, more than Windows' decoders count";
    default:
        return L"";
    }
}

// A page that readers take each their own way, as bwtally-tobmp.py refuses it: the first.
std::wstring tiffPageRefusal(const Picture& picture) {
    for (std::size_t i = 0; i < picture.pages.size(); ++i) {
        const facts::PageFacts& page = picture.pages[i];
        const std::wstring number = std::to_wstring(i + 1);
        // Zero stands for no fault here, and in stripsNeeded below. The first page with a fault
        // decides, and a tag given twice is told before missing strips on the same page.
        if (page.tagTwice != 0) {
            return L"its page " + number + L" gives tag " + std::to_wstring(page.tagTwice) +
                   L" twice (a damaged TIFF)";
        }
        if (page.stripsNeeded != 0) {
            return L"its page " + number + L" gives " + std::to_wstring(page.strips) + L" of the " +
                   std::to_wstring(page.stripsNeeded) + L" strips its " +
                   std::to_wstring(page.height) + L" rows need (a damaged TIFF)";
        }
    }
    return L"";
}

// An animated PNG refused before any decoding, in bwtally-tobmp.py's words, or empty.
std::wstring apngRefusal(const facts::PngFacts& png) {
    const std::wstring frame = std::to_wstring(png.apngFaultFrame + 1);
    switch (png.apngFault) {
    case facts::ApngFault::ShortChunk:
        // The chunk's name is taken as exactly four characters, so it needs no terminator.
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
               L" has an unknown dispose or blend operation (a damaged "
               L"APNG)";
    case facts::ApngFault::NoData:
        return L"its frame " + frame + L" has no pixel data (a damaged APNG)";
    default:
        break;
    }
    // Only the later pages go through the 8-bit canvas. A 16-bit PNG with a single page is decoded
    // at full depth by the ordinary path and is let through.
    if (png.depth == 16 && facts::pngPages(png) > 1) {
        return L"an animated PNG of 16-bit samples, whose frames this converter does not "
               L"composite";
    }
    return L"";
}

// Which of the decoder's frames are pages: every one, but an icon's shown picture only.
bool choosePages(Picture& picture, UINT count) {
    if (picture.kind != facts::Kind::Ico) {
        for (UINT i = 0; i < count; ++i) {
            picture.frames.push_back(i);
        }
        return count > 0;
    }
    // An entry number past what Windows counts can't be used, so it falls through to the search
    // below.
    if (picture.icoEntry < count) {
        picture.frames = {picture.icoEntry}; // as the directory tells, as Pillow chooses
        return true;
    }
    // No directory to go by: the largest picture decoded, then the deepest.
    std::uint64_t bestArea = 0;
    UINT bestBits = 0;
    for (UINT i = 0; i < count; ++i) {
        IWICBitmapFrameDecode* frame = nullptr;
        UINT w = 0, h = 0, bits = 0;
        WICPixelFormatGUID format{};
        IWICComponentInfo* info = nullptr;
        IWICPixelFormatInfo* formatInfo = nullptr;
        if (SUCCEEDED(picture.decoder->GetFrame(i, &frame)) && SUCCEEDED(frame->GetSize(&w, &h)) &&
            SUCCEEDED(frame->GetPixelFormat(&format)) &&
            SUCCEEDED(picture.factory->CreateComponentInfo(format, &info)) &&
            SUCCEEDED(info->QueryInterface(IID_PPV_ARGS(&formatInfo)))) {
            // A step that failed leaves its numbers at 0, and such a frame loses to one that could
            // be measured. Where only the format could not be looked up, the size still counts.
            formatInfo->GetBitsPerPixel(&bits);
        }
        release(formatInfo);
        release(info);
        release(frame);
        const std::uint64_t area = std::uint64_t{w} * h;
        // A 48 x 48 picture at 4 bits beats a 32 x 32 one at 32; between two of the same area the
        // one with more bits wins, and a full tie keeps the earlier. The first frame is taken in
        // any case, so there is something to choose when none can be measured.
        if (picture.frames.empty() || area > bestArea || (area == bestArea && bits > bestBits)) {
            picture.frames = {i};
            bestArea = area;
            bestBits = bits;
        }
    }
    return !picture.frames.empty();
}

bool openDecoder(Picture& picture, const wchar_t* path, std::wstring& reason) {
    IWICStream* stream = nullptr;
    HRESULT result = picture.factory->CreateStream(&stream);
    if (SUCCEEDED(result)) {
        result = stream->InitializeFromFilename(path, GENERIC_READ);
    }
    if (SUCCEEDED(result)) {
        result = picture.factory->CreateDecoderFromStream(
            stream, nullptr, WICDecodeMetadataCacheOnDemand, &picture.decoder);
    }
    // Let go on success too: the decoder holds its own reference to the stream and keeps it as
    // long as it needs it.
    release(stream);
    // A missing codec is told apart from a damaged file, because the user can do something about
    // it.
    if (result == WINCODEC_ERR_COMPONENTNOTFOUND) {
        reason = missingDecoder(picture.kind);
        return false;
    }
    if (FAILED(result)) {
        reason = L"Windows could not read it (error " + hresultText(result) + L")";
        return false;
    }
    return true;
}

} // namespace

std::wstring bmpSizeRefusal(std::uint32_t shownWidth, std::uint32_t shownHeight) {
    const std::uint64_t size = rule::bmpFileSize(shownWidth, shownHeight);
    // The width and height are those after the page's orientation is applied, as the BMP is
    // written. A size equal to the limit is refused too.
    if (size < rule::kBmpSizeLimit) {
        return L"";
    }
    return L"a page of " + std::to_wstring(shownWidth) + L" x " + std::to_wstring(shownHeight) +
           L" pixels makes a BMP of " + std::to_wstring(size) +
           L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
}

bool startImaging(IWICImagingFactory*& factory, std::wstring& reason) {
    // COM is started for the calling thread, which must happen before the factory can be created.
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(result)) {
        result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&factory));
    }
    if (FAILED(result)) {
        reason = L"the Windows Imaging Component is missing (error " + hresultText(result) + L")";
        return false;
    }
    return true;
}

bool openPicture(IWICImagingFactory* factory, const wchar_t* path, Picture& picture,
                 std::wstring& reason) {
    // The factory is kept without a reference of its own and closePicture does not release it, so
    // it must outlive the Picture.
    picture.factory = factory;
    // The handle stays open after this call, because wrapFrame reads an animation's frames through
    // it. Other programs may read or delete the file in the meantime but not open it for writing,
    // so offsets noted now still hold later.
    picture.file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (picture.file == INVALID_HANDLE_VALUE) {
        // `reason` is left as it was, which is how the caller can tell this case from the refusals
        // below.
        return false; // the caller tells the system's reason
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(picture.file, &size);
    FileWindow window{picture.file, static_cast<std::uint64_t>(size.QuadPart), 0, {}};
    // The source points to a local window, so it serves only the readers called here; what they
    // find is kept in the Picture.
    const facts::ByteSource source{&window, window.size, readThroughWindow};
    picture.kind = facts::kindOf(source);
    // Leaves with no frames and no page facts: only the kind and the path are of use for such a
    // file, and decodePage is not meant for it.
    if (picture.kind == facts::Kind::Pdf || picture.kind == facts::Kind::PostScript) {
        picture.path = path;
        return true; // pages that Ghostscript renders: none of Windows' decoders reads them
    }
    facts::PageFacts page;
    switch (picture.kind) {
    case facts::Kind::Png:
        facts::readPng(source, picture.png, page);
        break;
    case facts::Kind::Jpeg:
        facts::readJpeg(source, page);
        break;
    case facts::Kind::Bmp:
        facts::readBmp(source, page);
        break;
    case facts::Kind::Tiff:
        facts::readTiff(source, picture.pages, picture.tiffChain);
        break;
    case facts::Kind::Gif:
        facts::readGif(source, picture.gif);
        break;
    case facts::Kind::Ico:
        picture.icoEntry = facts::icoShownEntry(source);
        break;
    default:
        break;
    }
    // The other kinds have one set of facts for the whole file, left at its defaults when no
    // reader filled it. That gives decodePage at least one entry to look up.
    if (picture.kind != facts::Kind::Tiff) {
        picture.pages = {page};
    }

    // Kept because the decoder of a PNG or JPEG is opened later, in decodePage, from this path.
    picture.path = path;
    if (picture.kind == facts::Kind::Png && picture.png.fault != facts::PngFault::None) {
        // As bwtally-tobmp.py refuses it, before Pillow reads it.
        const std::wstring chunk(picture.png.faultChunk,
                                 picture.png.faultChunk + std::strlen(picture.png.faultChunk));
        reason = picture.png.fault == facts::PngFault::CutShort
                     ? L"its chunk " + chunk + L" runs past the end of the file (a truncated PNG?)"
                     : L"its chunk " + chunk + L" has a wrong CRC (a damaged PNG)";
        return false;
    }
    if (picture.kind == facts::Kind::Png) {
        reason = apngRefusal(picture.png);
        if (!reason.empty()) {
            return false;
        }
    }
    if (picture.kind == facts::Kind::Gif && picture.gif.fault != facts::GifFault::None) {
        // As bwtally-tobmp.py refuses it, once Pillow has read the frame's descriptor.
        const std::wstring frame = std::to_wstring(picture.gif.faultFrame + 1);
        reason = picture.gif.fault == facts::GifFault::NoPixels
                     ? L"its frame " + frame + L" has no pixels (a damaged GIF)"
                     : L"its frame " + frame + L" reaches past its page (a damaged GIF)";
        return false;
    }
    if (picture.kind == facts::Kind::Png || picture.kind == facts::Kind::Jpeg) {
        // An MPO's other pictures are not the picture; an APNG's frames are pages. Decoded
        // by the task that converts it: Windows decodes a JPEG or a PNG whole when its
        // decoder starts, and a PNG's header is checked before that.
        const std::uint32_t pages =
            picture.kind == facts::Kind::Png ? facts::pngPages(picture.png) : 1;
        // For a PNG these numbers count pages. Windows' decoder is asked for the first alone;
        // decodePage sends the later ones to the compositing path, which decodes from memory.
        for (std::uint32_t i = 0; i < pages; ++i) {
            picture.frames.push_back(i);
        }
        return true;
    }
    if (picture.kind == facts::Kind::Tiff) {
        // The chain goes first: its fault concerns the whole file, while tiffPageRefusal looks
        // only at the pages that were reached. Both come before openDecoder.
        reason = tiffChainRefusal(picture);
        if (reason.empty()) {
            reason = tiffPageRefusal(picture);
        }
        if (!reason.empty()) {
            return false;
        }
    }
    if (!openDecoder(picture, path, reason)) {
        return false;
    }
    UINT count = 0;
    const HRESULT result = picture.decoder->GetFrameCount(&count);
    if (FAILED(result)) {
        reason = L"Windows could not read it (error " + hresultText(result) + L")";
        return false;
    }
    if (!choosePages(picture, count)) {
        reason = L"Windows finds no page in it";
        return false;
    }
    // The two lists are matched by position: decodePage takes the tags of page i and Windows'
    // frame i. With unequal counts one page's tags could be applied to another's samples.
    if (picture.kind == facts::Kind::Tiff && picture.frames.size() != picture.pages.size()) {
        // A page Windows leaves out (or makes up) would be lost without a word.
        reason = L"Windows finds " + std::to_wstring(picture.frames.size()) + L" of its " +
                 std::to_wstring(picture.pages.size()) + L" pages (a damaged TIFF?)";
        return false;
    }
    // gif.cpp looks frames up in the facts, so those that Windows counts beyond them are dropped;
    // each page left has both its pixels and its description.
    if (picture.kind == facts::Kind::Gif && picture.gif.frames.size() < picture.frames.size()) {
        picture.frames.resize(picture.gif.frames.size());
    }
    if (picture.kind == facts::Kind::Gif && picture.frames.empty()) {
        reason = L"Windows finds no frame in it";
        return false;
    }
    return true;
}

void closePicture(Picture& picture) {
    // Each part is marked as gone once it is given back, the decoder with null and the file with
    // INVALID_HANDLE_VALUE. That lets this be called after an openPicture that stopped halfway,
    // which does not clean up by itself.
    release(picture.decoder);
    if (picture.file != INVALID_HANDLE_VALUE) {
        CloseHandle(picture.file);
        picture.file = INVALID_HANDLE_VALUE;
    }
    gif::freeCanvas(picture.canvas);
    apng::freeCanvas(picture.apngCanvas);
}

bool decodePage(Picture& picture, std::uint32_t index, Page& page, std::wstring& reason,
                bool (*stopped)()) {
    // An index past the list takes the last entry, so the later pages of an animated PNG share the
    // facts of its one entry. The list must not be empty here.
    const facts::PageFacts& facts =
        picture.pages[index < picture.pages.size() ? index : picture.pages.size() - 1];
    // A GIF's page is shown as stored: 1 is the orientation without any turn or mirroring.
    page.orientation = picture.kind == facts::Kind::Gif ? 1 : facts.orientation;
    page.resolution = facts.resolution;

    // The sample kinds whose black and white the rule can't tell, before any decoding.
    if (picture.kind == facts::Kind::Tiff && facts.sampleFormat == 2) {
        reason = facts.bitsPerSample == 16
                     ? std::wstring(L"signed 16-bit samples, whose black and white are not defined")
                     : L"signed " + std::to_wstring(facts.bitsPerSample) +
                           L"-bit integer samples, whose black and white are not defined";
        return false;
    }
    if (picture.kind == facts::Kind::Tiff) {
        reason = tiffSamplesRefusal(facts);
        if (!reason.empty()) {
            return false;
        }
    }
    // A 32-bit float holds 24 significant bits, so large integer values would arrive changed, and
    // those close to the limit between black and white could fall on the wrong side.
    if (picture.kind == facts::Kind::Tiff && facts.bitsPerSample == 32 && facts.sampleFormat == 1) {
        reason = L"32-bit integer samples, which Windows gives only rounded to floats: convert "
                 L"it with bwtally-tobmp.py";
        return false;
    }

    // A JPEG's decoder has to be started here, as its size is asked of the frame below. A PNG's
    // waits until its header and the amount of its data have been checked.
    if (picture.decoder == nullptr && picture.kind != facts::Kind::Png &&
        !openDecoder(picture, picture.path.c_str(), reason)) {
        return false;
    }
    IWICBitmapFrameDecode* frame = nullptr;
    HRESULT result = S_OK;
    UINT width = 0, height = 0;
    // A TIFF whose tags gave no size falls through to the last branch, where Windows is asked
    // instead.
    if (picture.kind == facts::Kind::Tiff && facts.width != 0 && facts.height != 0) {
        width = facts.width; // the page's own tags: known before Windows decodes anything
        height = facts.height;
    } else if (picture.kind == facts::Kind::Png) {
        width = picture.png.width;
        height = picture.png.height;
    } else if (picture.kind == facts::Kind::Gif) {
        width = picture.gif.width;
        height = picture.gif.height;
    } else {
        result = picture.decoder->GetFrame(picture.frames[index], &frame);
        if (SUCCEEDED(result)) {
            result = frame->GetSize(&width, &height);
        }
    }
    std::uint32_t shownWidth = 0, shownHeight = 0;
    // An orientation may swap width and height, and the limit on the BMP applies to the page as it
    // will be written.
    rule::shownSize(page.orientation, width, height, shownWidth, shownHeight);
    if (SUCCEEDED(result)) {
        reason = bmpSizeRefusal(shownWidth, shownHeight);
        if (!reason.empty()) {
            release(frame);
            return false;
        }
    }
    // Only the first page uses the picture's own IDAT at full size; compositeApngFrame makes the
    // same test for each later frame with that frame's numbers.
    if (SUCCEEDED(result) && picture.kind == facts::Kind::Png && index == 0) {
        reason = rowsHeldRefusal(picture.png, picture.png.width, picture.png.height,
                                 picture.png.idatBytes, L"the PNG's pixel data");
        if (!reason.empty()) {
            return false;
        }
    }
    // The composited pages leave here and skip the sample roads below. No WIC frame has been
    // fetched for them yet, so there is nothing to release.
    if (SUCCEEDED(result) && picture.kind == facts::Kind::Gif) {
        return decodeGifPage(picture, index, page, reason);
    }
    if (SUCCEEDED(result) && picture.kind == facts::Kind::Png && index > 0) {
        return decodeApngPage(picture, index, page, reason);
    }
    if (SUCCEEDED(result) && picture.decoder == nullptr &&
        !openDecoder(picture, picture.path.c_str(), reason)) {
        return false;
    }
    if (SUCCEEDED(result) && frame == nullptr) {
        result = picture.decoder->GetFrame(picture.frames[index], &frame);
        UINT frameWidth = 0, frameHeight = 0;
        if (SUCCEEDED(result)) {
            result = frame->GetSize(&frameWidth, &frameHeight);
        }
        // The checks above and the buffers below go by the stored size. If Windows decoded another
        // one, the rectangles and strides asked of CopyPixels would not fit the frame.
        if (SUCCEEDED(result) && (frameWidth != width || frameHeight != height)) {
            reason = L"its page decodes to " + std::to_wstring(frameWidth) + L" x " +
                     std::to_wstring(frameHeight) + L" pixels where " + std::to_wstring(width) +
                     L" x " + std::to_wstring(height) + L" are stored";
            release(frame);
            return false;
        }
    }
    WICPixelFormatGUID native{};
    if (SUCCEEDED(result)) {
        result = frame->GetPixelFormat(&native);
    }
    // The failures of the steps above are gathered here, including a GetFrame or GetSize from
    // before the size was checked; each of those steps ran only if the ones before it had
    // succeeded.
    if (FAILED(result)) {
        release(frame);
        reason = L"Windows could not read its page " + std::to_wstring(index + 1) + L" (error " +
                 hresultText(result) + L")";
        return false;
    }
    if (picture.kind == facts::Kind::Png && picture.png.colour == 3 && index == 0) {
        reason = paletteIndexRefusal(frame, native, width, height, picture.png.paletteEntries);
        if (!reason.empty()) {
            release(frame);
            return false;
        }
    }
    Road road{};
    // The tags are trusted over the format Windows names: where they say the colours are already
    // multiplied by alpha, the samples are read as stored, even under a format name that means
    // plain alpha. Otherwise the alpha would be applied twice.
    if (picture.kind == facts::Kind::Tiff && facts.extraSamples == 1 && facts.bitsPerSample == 8 &&
        (same(native, GUID_WICPixelFormat32bppPRGBA) ||
         same(native, GUID_WICPixelFormat32bppRGBA))) {
        road = {Samples::Prgba8, native, 32}; // the stored, premultiplied samples
    } else if (picture.kind == facts::Kind::Tiff && facts.extraSamples == 1 &&
               facts.bitsPerSample == 8 &&
               (same(native, GUID_WICPixelFormat32bppPBGRA) ||
                same(native, GUID_WICPixelFormat32bppBGRA))) {
        road = {Samples::Pbgra8, native, 32};
    } else if (!roadFor(native, road)) {
        release(frame);
        reason = L"samples of a kind this converter does not read whole (convert it with "
                 L"bwtally-tobmp.py)";
        return false;
    }
    // Set only now, because both ways of choosing a road assign the whole structure and would put
    // this back to false.
    road.opaque = picture.kind == facts::Kind::Tiff && facts.extraSamples == 0;
    IWICBitmapSource* source = frame;
    // `source` gets a reference of its own, so it can be swapped for a transform or converter and
    // released alone, while `frame` is released once below, whichever way was taken.
    source->AddRef();
    if (road.samples == Samples::Cmyk8) {
        if (IWICBitmapSource* managed = throughProfile(picture, frame, facts.icc)) {
            release(source);
            source = managed;
            // After colour management the samples are ordinary BGRA, so the road is replaced to
            // match; keeping the CMYK one would read colours as inks.
            road = {Samples::Bgra8, GUID_WICPixelFormat32bppBGRA, 32};
        }
    } else if (!same(road.format, native)) {
        IWICFormatConverter* converter = nullptr;
        result = picture.factory->CreateFormatConverter(&converter);
        if (SUCCEEDED(result)) {
            result = converter->Initialize(frame, road.format, WICBitmapDitherTypeNone, nullptr, 0,
                                           WICBitmapPaletteTypeCustom);
        }
        release(source);
        // May be null when no converter could be created; the release on the failure path allows
        // for that. A converter that was set up holds its own reference to the frame.
        source = converter;
    }
    release(frame);
    if (FAILED(result)) {
        release(source);
        reason = L"Windows could not convert its samples (error " + hresultText(result) + L")";
        return false;
    }

    const std::uint64_t stride = (std::uint64_t{width} * road.bitsPerPixel + 7) / 8;
    // The same banding as in paletteIndexRefusal. At a width of 3000 and 24 bits a pixel the
    // stride is 9000 bytes and a band of 349 rows takes 3141000.
    const std::uint64_t bandRows =
        width == 0 ? 1 : (kBandPixels / width > 0 ? kBandPixels / width : 1);
    const std::uint64_t bandBytes = stride * (bandRows < height ? bandRows : height);
    auto* band = static_cast<std::uint8_t*>(stride <= UINT_MAX && bandBytes <= UINT_MAX
                                                ? std::malloc(bandBytes == 0 ? 1 : bandBytes)
                                                : nullptr);
    // The second half is tried only when the band was had. Both failures end in the same message,
    // and freeing a null band does nothing.
    if (band == nullptr || !allocatePage(page, width, height)) {
        std::free(band);
        release(source);
        reason = memoryRefusal(width, height);
        return false;
    }
    // Looked up only after the road is settled, since the scale of the transparent value depends
    // on the kind of sample that is really read.
    const Transparent transparent = transparentFor(picture, road.samples);
    for (std::uint32_t top = 0; top < height;) {
        // Asked once a band, so a cancelled run ends within about a million pixels, or one row if
        // that is longer. E_ABORT carries the news past the cleanup below.
        if (stopped()) {
            result = E_ABORT;
            break;
        }
        const std::uint32_t rows =
            static_cast<std::uint32_t>(height - top < bandRows ? height - top : bandRows);
        const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width),
                           static_cast<INT>(rows)};
        result = source->CopyPixels(&rect, static_cast<UINT>(stride),
                                    static_cast<UINT>(stride * rows), band);
        if (FAILED(result)) {
            break;
        }
        // Each band becomes bits before the next one overwrites the buffer, so the full samples of
        // a large page are not in memory at once.
        bandToBits(road, transparent, band, static_cast<std::size_t>(stride), top, rows, page.bits);
        top += rows;
    }
    std::free(band);
    release(source);
    if (result == E_ABORT) {
        // An empty reason with a false return is the sign that the page was stopped and did not
        // fail. The page's bits stay allocated, here as after a failed band, until freePage is
        // called.
        reason.clear();
        return false;
    }
    if (FAILED(result)) {
        reason = result == E_OUTOFMEMORY
                     ? memoryRefusal(width, height)
                     : L"Windows could not decode its page " + std::to_wstring(index + 1) +
                           L": the data is damaged or ends early (error " + hresultText(result) +
                           L")";
        return false;
    }
    return true;
}

void freePage(Page& page) {
    // Pairs with the calloc in allocatePage. The null left behind makes a second call do nothing,
    // and it also allows a page that was not allocated, provided its pointer started as null.
    std::free(page.bits.bits);
    page.bits.bits = nullptr;
}

} // namespace decode
