// The tally alone, on random 1-bit images of 256 MiB held in memory (far beyond any cache),
// for each kernel this processor runs and each width of interest: its throughput, and that
// throughput as a fraction of a memory-read limit measured in the same run on a buffer of
// the same size (a loop that only loads and sums it). The two alternate, pass by pass, and
// each is taken at its median. The bit-by-bit model, for the record, on a small image.
#include "bitmap/bitmap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kAreaBytes = std::size_t{256} << 20;
constexpr int kPasses = 9; // alternating passes of each loop per benchmark run

struct Image {
    std::vector<std::uint8_t> bytes;
    bitmap::BitmapHeader header;
    bitmap::BitmapLayout layout;
};

Image randomImage(std::int32_t width, std::size_t areaBytes) {
    Image image;
    image.header = bitmap::BitmapHeader{};
    image.header.bfOffBits = 62;
    image.header.biSize = 40;
    image.header.biWidth = width;
    image.header.biPlanes = 1;
    image.header.biBitCount = 1;
    image.header.biClrUsed = 2;
    const std::size_t stride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
    image.header.biHeight = static_cast<std::int32_t>(std::max<std::size_t>(1, areaBytes / stride));
    image.layout = bitmap::deriveLayout(image.header);
    image.bytes.resize(62 + image.layout.pixelAreaSize);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= image.bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(&image.bytes[i], &word, sizeof word);
    }
    return image;
}

// The memory-read limit: every 64-bit word loaded and added, eight sums at a time.
std::uint64_t loadAndSum(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t sums[8] = {};
    for (std::size_t i = 0; i + 64 <= length; i += 64) {
        for (int w = 0; w < 8; ++w) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i + 8 * w, sizeof word);
            sums[w] += word;
        }
    }
    std::uint64_t total = 0;
    for (const std::uint64_t s : sums) {
        total += s;
    }
    return total;
}

template <typename Work> double secondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void tallyAgainstReadLimit(benchmark::State& state, bitmap::TallyKernel kernel) {
    if (!bitmap::tallyKernelIsSupported(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const Image image = randomImage(static_cast<std::int32_t>(state.range(0)), kAreaBytes);
    const std::uint8_t* area = image.bytes.data() + image.header.bfOffBits;
    const auto areaBytes = static_cast<std::size_t>(image.layout.pixelAreaSize);
    std::vector<double> tallySeconds;
    std::vector<double> readSeconds;
    for (auto _ : state) {
        for (int pass = 0; pass < kPasses; ++pass) {
            readSeconds.push_back(
                secondsOf([&] { benchmark::DoNotOptimize(loadAndSum(area, areaBytes)); }));
            const double seconds = secondsOf([&] {
                benchmark::DoNotOptimize(bitmap::tallyPixelsWith(kernel, image.bytes.data(),
                                                                 image.header, image.layout));
            });
            tallySeconds.push_back(seconds);
        }
        state.SetIterationTime(median(tallySeconds));
    }
    const double tallyRate = static_cast<double>(areaBytes) / median(tallySeconds);
    const double readRate = static_cast<double>(areaBytes) / median(readSeconds);
    state.counters["GiB/s"] = tallyRate / (1 << 30);
    state.counters["read_GiB/s"] = readRate / (1 << 30);
    state.counters["of_read_limit"] = tallyRate / readRate;
}

void widths(benchmark::internal::Benchmark* b) {
    for (const int width : {1, 8, 31, 64, 100, 1000, 2481, 32768}) {
        b->Arg(width);
    }
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(tallyAgainstReadLimit, popcnt, bitmap::TallyKernel::Popcnt)->Apply(widths);
BENCHMARK_CAPTURE(tallyAgainstReadLimit, portable, bitmap::TallyKernel::Portable)->Apply(widths);

// The bit-by-bit model, about a thousand times slower: an A4 page at 300 dpi.
void bitByBit(benchmark::State& state) {
    const Image image = randomImage(2480, std::size_t{2480 / 8 + 2} * 3508);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            bitmap::tallyPixelsBitByBit(image.bytes.data(), image.header, image.layout));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(image.layout.pixelAreaSize));
}
BENCHMARK(bitByBit)->Unit(benchmark::kMillisecond);

} // namespace
