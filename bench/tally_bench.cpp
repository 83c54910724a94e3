// The word-wide tally against the bit-by-bit loop it replaces, on random 1-bit images
// held in memory: the counting alone, without the file read.
#include "bitmap/bitmap.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

struct Image {
    std::vector<std::uint8_t> bytes;
    bitmap::BitmapHeader header;
    bitmap::BitmapLayout layout;
};

Image randomImage(std::int32_t width, std::int32_t height) {
    Image image;
    const std::uint32_t stride = (static_cast<std::uint32_t>(width) + 31) / 32 * 4;
    image.bytes.resize(62 + std::size_t{stride} * static_cast<std::size_t>(height));
    std::mt19937 random(7);
    for (auto& byte : image.bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    image.header = bitmap::BitmapHeader{};
    image.header.bfOffBits = 62;
    image.header.biSize = 40;
    image.header.biWidth = width;
    image.header.biHeight = height;
    image.header.biPlanes = 1;
    image.header.biBitCount = 1;
    image.header.biClrUsed = 2;
    image.layout = bitmap::deriveLayout(image.header);
    return image;
}

template <bitmap::PixelTally (*Tally)(const std::uint8_t*, const bitmap::BitmapHeader&,
                                      const bitmap::BitmapLayout&)>
void tallyBenchmark(benchmark::State& state) {
    const Image image = randomImage(static_cast<std::int32_t>(state.range(0)),
                                    static_cast<std::int32_t>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Tally(image.bytes.data(), image.header, image.layout));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.layout.pixelAreaSize));
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(state.range(0) * state.range(1)) *
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// A scanned A4 page at 300 dpi, an odd width with a partial last byte, and a huge page.
void imageSizes(benchmark::internal::Benchmark* b) {
    b->Args({2480, 3508})->Args({2481, 3508})->Args({32768, 8192});
}

BENCHMARK(tallyBenchmark<bitmap::tallyPixels>)->Name("tallyPixels")->Apply(imageSizes);
BENCHMARK(tallyBenchmark<bitmap::tallyPixelsBitByBit>)->Name("bitByBit")->Apply(imageSizes);

} // namespace
