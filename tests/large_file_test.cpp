// Sparse files of hundreds of megabytes and more: sizes at the limits of what is read.
#include "tool_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testbmp::BmpFields;

// Writes the headers and palette, then extends the file without writing the zeros.
void writeSparse(const std::filesystem::path& path, const BmpFields& fields, std::uintmax_t size) {
    testbmp::writeFile(path, testbmp::bmpFile(fields, {}));
    std::filesystem::resize_file(path, size);
}

void poke(const std::filesystem::path& path, std::uintmax_t offset, std::uint8_t value) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(value));
}

// Sizes whose low 32 bits are 0 or a complete image: a length narrowed to 32 bits before
// the size checks would call them too small, or count the first 94 bytes.
TEST_F(ToolTest, FilesOf2GiBAndMoreAreRefusedAsTooBig) {
    const std::string tooBig = errorText("fichier bmp trop gros");
    for (const std::uintmax_t size : {std::uintmax_t{1} << 31, std::uintmax_t{1} << 32,
                                      (std::uintmax_t{1} << 32) + 94, std::uintmax_t{5} << 30}) {
        writeSparse(path("big.bmp"), testbmp::monochrome(8, 8), size);
        expectRun("big.bmp", tooBig, 1);
    }
}

TEST_F(ToolTest, CountsBeyond2Pow32PixelsExactly) {
    // 65536 x 65537 pixels: 8,192 bytes a row, 537 MB in all.
    BmpFields fields;
    fields.biWidth = 65536;
    fields.biHeight = 65537;
    const std::uintmax_t rowStart = 62;
    const std::uintmax_t stride = 8192;
    writeSparse(path("big.bmp"), fields, rowStart + stride * 65537);
    poke(path("big.bmp"), rowStart, 0xFF);                      // 8 white in the first row
    poke(path("big.bmp"), rowStart + stride * 65537 - 1, 0x01); // 1 white, the last pixel
    expectRun("big.bmp",
              "\nbig.bmp\nImage 65536x65537, soit 4295032832 pixels, 4295032823 noir, 9 blanc, "
              "total 4295032832\n",
              0);
}

// A file of 1.5 GiB is read whole and counted on every build, the 32-bit ones included
// (armhf; 32-bit Windows, large-address-aware, with 4 GiB of address space on 64-bit
// Windows).
TEST_F(ToolTest, CountsAnImageOfOneAndAHalfGiB) {
    BmpFields fields;
    fields.biWidth = 8192;     // 1,024 bytes a row
    fields.biHeight = 1572864; // 1.5 Mi rows
    writeSparse(path("page.bmp"), fields, 62 + std::uintmax_t{1024} * 1572864);
    expectRun("page.bmp",
              "\npage.bmp\nImage 8192x1572864, soit 12884901888 pixels, 12884901888 noir, 0 blanc, "
              "total 12884901888\n",
              0);
}

// Every pixel white, more than 2^32 of them: the white count must not wrap.
TEST_F(ToolTest, CountsBeyond2Pow32WhitePixelsExactly) {
    BmpFields fields;
    fields.biWidth = 65536;
    fields.biHeight = -65537;
    const std::vector<char> ones(std::size_t{8192} * 64, '\xFF');
    {
        testbmp::writeFile(path("white.bmp"), testbmp::bmpFile(fields, {}));
        std::ofstream file(path("white.bmp"), std::ios::binary | std::ios::app);
        for (std::uintmax_t rows = 0; rows < 65537; rows += 64) {
            const std::uintmax_t count = std::min<std::uintmax_t>(64, 65537 - rows);
            file.write(ones.data(), static_cast<std::streamsize>(count * 8192));
        }
        ASSERT_TRUE(file.good());
    }
    expectRun("white.bmp",
              "\nwhite.bmp\nImage 65536x65537, soit 4295032832 pixels, 0 noir, 4295032832 blanc, "
              "total 4295032832\n",
              0);
}

#ifndef _WIN32
// An address-space limit makes the allocation fail; Linux only. The largest file that can
// be measured, 2^31 - 1 bytes, gets that far: it is not refused as too big, and its length
// prints with all of its 10 digits.
TEST_F(ToolTest, BufferThatCantBeAllocatedIsRefused) {
#ifdef BWTALLY_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
    if (testrun::toolIsWrapped()) {
        GTEST_SKIP() << "a wrapper such as valgrind needs more address space than the limit";
    }
    if (!testrun::addressSpaceCanBeLimited()) {
        GTEST_SKIP() << "this emulator can't bound the program's address space";
    }
    BmpFields fields;
    fields.biWidth = 8192;
    fields.biHeight = 300 * 1024;
    for (const std::uintmax_t size :
         {62 + 1024 * std::uintmax_t{300} * 1024, std::uintmax_t{INT32_MAX}}) {
        writeSparse(path("huge.bmp"), fields, size);
        testrun::RunOptions options;
        options.addressSpaceLimit = std::uint64_t{128} << 20;
        const testrun::RunResult result = run({"huge.bmp"}, options);
        EXPECT_EQ(result.out, errorText("malloc(" + std::to_string(size) + ")"));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1);
    }
}

#endif

} // namespace
