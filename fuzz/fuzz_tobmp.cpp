// libFuzzer target: any bytes as a picture file through every reader of bwtally-tobmp's
// own fields (the kind, PNG chunks, JPEG markers, TIFF IFD chains and EXIF, GIF blocks,
// BMP), an APNG's frames composited onto its canvas, and the same bytes as a command line. None may read outside the file, hold what a length field claims beyond it,
// or loop.
// AddressSanitizer and UndefinedBehaviorSanitizer report any fault; -malloc_limit_mb any
// buffer sized from an unchecked field.
#include "apng.h"
#include "arguments.h"
#include "facts.h"
#include "rule.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Block {
    const std::uint8_t* data;
    std::size_t size;
};

bool readBlock(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const auto* block = static_cast<const Block*>(context);
    std::memcpy(into, block->data + offset, count); // the readers check the range first
    return true;
}

// A composited canvas by the rule, into a page of its size.
template <typename Canvas>
void toBits(const Canvas& canvas, void (*canvasToBits)(const Canvas&, rule::BitPage&)) {
    if (canvas.rgba.data != nullptr) {
        const std::size_t stride = (std::size_t{canvas.width} + 7) / 8;
        std::vector<std::uint8_t> bits(stride * canvas.height + 1);
        rule::BitPage page{canvas.width, canvas.height, stride, bits.data()};
        canvasToBits(canvas, page);
    }
}

// An APNG's frames, their samples made RGBA from the file's own bytes (as grey, indices and
// BGRA in turn), composited as the decoding does it; kept to 2^16 pixels as a GIF's are.
void compositeApng(const facts::PngFacts& png, const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kPixels = std::uint64_t{1} << 16;
    if (!png.animated || png.apngFault != facts::ApngFault::None ||
        std::uint64_t{png.width} * png.height > kPixels) {
        return; // refused before any decoding
    }
    apng::Canvas canvas;
    for (std::uint32_t index = 0; index < png.frames.size() && index < 16; ++index) {
        const facts::PngFrame& frame = png.frames[index];
        if (!apng::beginFrame(canvas, png, index)) {
            break;
        }
        std::vector<std::uint8_t> samples(std::size_t{frame.width} * 4 + 1);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = data[(i + index) % size];
        }
        std::vector<std::uint8_t> rgba(std::size_t{frame.width} * frame.height * 4);
        std::uint32_t largest = 0;
        const std::uint32_t bits = 1u << (index % 4); // 1, 2, 4, 8
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            std::uint8_t* row = rgba.data() + std::size_t{y} * frame.width * 4;
            if (y % 3 == 0) {
                apng::greyRowToRgba(png, samples.data(), bits, frame.width, row);
            } else if (y % 3 == 1) {
                apng::indexRowToRgba(png, samples.data(), bits, frame.width, row, largest);
            } else {
                apng::bgraRowToRgba(png, samples.data(), frame.width, row);
            }
        }
        apng::drawFrame(canvas, png, index, rgba.data());
    }
    toBits(canvas, apng::canvasToBits);
    apng::freeCanvas(canvas);
}

// The bytes as UTF-16 arguments, split at each NUL.
void parseAsArguments(const std::uint8_t* data, std::size_t size) {
    std::vector<std::wstring> argv(1);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            argv.emplace_back();
        } else {
            argv.back() += c;
        }
    }
    arguments::parse(argv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Block block{data, size};
    const facts::ByteSource source{&block, size, readBlock};
    facts::kindOf(source);
    facts::PngFacts png;
    facts::PageFacts page;
    facts::readPng(source, png, page);
    facts::pngRowsSize(png);
    facts::pngPages(png);
    compositeApng(png, data, size);
    facts::PageFacts jpeg;
    facts::readJpeg(source, jpeg);
    std::vector<facts::PageFacts> pages;
    facts::TiffChain chain{};
    facts::readTiff(source, pages, chain);
    facts::PageFacts bmp;
    facts::readBmp(source, bmp);
    facts::GifFacts gif;
    facts::readGif(source, gif);
    parseAsArguments(data, size);
    return 0;
}
