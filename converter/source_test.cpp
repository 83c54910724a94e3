// A picture file's bytes through the window: reads at its edges, and of no bytes at all
// (an empty field, asked for before any window was read: once copied from no window).
#include "source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Source, ReadsWithinTheFileOnlyAndNoBytesAnywhere) {
    const std::string path = ::testing::TempDir() + "source_test.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite("0123456789", 1, 10, f);
    std::fclose(f);
    source::File file;
    ASSERT_TRUE(source::open(path, file));
    EXPECT_EQ(file.size, 10u);
    std::uint8_t bytes[4] = {};
    EXPECT_TRUE(source::readAt(file, 0, bytes, 0)); // before any window
    EXPECT_TRUE(source::readAt(file, 10, bytes, 0));
    EXPECT_FALSE(source::readAt(file, 11, bytes, 0));
    EXPECT_TRUE(source::readAt(file, 6, bytes, 4));
    EXPECT_EQ(std::string(bytes, bytes + 4), "6789");
    EXPECT_FALSE(source::readAt(file, 7, bytes, 4));
    EXPECT_FALSE(source::readAt(file, ~std::uint64_t{0}, bytes, 2)); // no wrap past the end
    source::close(file);
    std::remove(path.c_str());
}

} // namespace
