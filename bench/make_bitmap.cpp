// make_bitmap PATH WIDTH HEIGHT: writes a 1-bit BMP of random pixels, row by row, so an
// image of hundreds of megabytes needs no more memory than one row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: make_bitmap PATH WIDTH HEIGHT\n", stderr);
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::uint32_t stride = (width + 31) / 32 * 4;
    const std::uint32_t offset = 62;
    std::uint8_t headers[62] = {'B', 'M'};
    put32(headers + 2, static_cast<std::uint32_t>(offset + std::uint64_t{stride} * height));
    put32(headers + 10, offset);
    put32(headers + 14, 40);
    put32(headers + 18, width);
    put32(headers + 22, height);
    headers[26] = 1; // planes
    headers[28] = 1; // bits per pixel
    put32(headers + 46, 2);
    headers[58] = headers[59] = headers[60] = 0xFF; // second entry white

    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fwrite(headers, 1, sizeof headers, file);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> row((stride + 7) / 8);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (auto& word : row) {
            word = random();
        }
        std::fwrite(row.data(), 1, stride, file);
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
