// The GIF LZW decoder on streams of each kind Pillow's decoder meets: each case's codes
// packed here by a small writer (code widths as the table grows), its rows or its error.
#include "lzw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Codes packed least significant bit first, each as wide as the decoder reads it then:
// bits + 1 after a clear, a bit wider each time an entry fills the width (to 12 bits).
std::vector<std::uint8_t> packCodes(int bits, const std::vector<int>& codes) {
    const int clear = 1 << bits;
    int size = bits + 1, next = clear + 2;
    bool first = true;
    std::vector<std::uint8_t> packed;
    std::uint32_t buffer = 0;
    int count = 0;
    for (const int code : codes) {
        buffer |= static_cast<std::uint32_t>(code) << count;
        count += size;
        while (count >= 8) {
            packed.push_back(static_cast<std::uint8_t>(buffer));
            buffer >>= 8;
            count -= 8;
        }
        if (code == clear) {
            size = bits + 1;
            next = clear + 2;
            first = true;
        } else if (code != clear + 1 && first) {
            first = false;
        } else if (code != clear + 1 && next < lzw::kTable) {
            if (next == (1 << size) - 1 && size < lzw::kBits) {
                ++size;
            }
            ++next;
        }
    }
    if (count > 0) {
        packed.push_back(static_cast<std::uint8_t>(buffer));
    }
    return packed;
}

// The packed bytes in sub-blocks of at most `block` bytes, and the 0 length that ends them.
std::vector<std::uint8_t> subBlocks(const std::vector<std::uint8_t>& packed, std::size_t block) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < packed.size(); at += block) {
        const std::size_t n = std::min(block, packed.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), packed.begin() + at, packed.begin() + at + n);
    }
    out.push_back(0);
    return out;
}

struct Rows {
    std::uint32_t width = 0;
    std::vector<std::uint32_t> order;  // each row's number, as given
    std::vector<std::uint8_t> indices; // the rows' indices, as given
};

void keepRow(void* context, std::uint32_t y, const std::uint8_t* row) {
    Rows& rows = *static_cast<Rows*>(context);
    rows.order.push_back(y);
    rows.indices.insert(rows.indices.end(), row, row + rows.width);
}

struct Memory {
    std::vector<std::uint8_t> bytes;
};

bool readMemory(void* context, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const auto& bytes = static_cast<Memory*>(context)->bytes;
    if (offset > bytes.size() || count > bytes.size() - offset) {
        return false;
    }
    std::memcpy(into, bytes.data() + offset, count);
    return true;
}

TEST(LzwDecoder, DecodesEachKindOfStreamAsPillowDoes) {
    struct Case {
        const char* what;
        int bits;
        std::uint32_t width, height;
        bool interlaced;
        std::vector<int> codes;
        std::vector<std::uint8_t> indices; // the rows given, in the order given
        std::wstring refusal;
    };
    const Case cases[] = {
        {"literal indices, the table growing to 4-bit codes",
         2,
         5,
         1,
         false,
         {4, 1, 0, 1, 0, 3},
         {1, 0, 1, 0, 3},
         L""},
        {"a code naming the entry being made: the last string and its first index",
         2,
         3,
         1,
         false,
         {4, 1, 6},
         {1, 1, 1},
         L""},
        {"a table string", 2, 6, 1, false, {4, 2, 3, 6, 6}, {2, 3, 2, 3, 2, 3}, L""},
        {"the last row full: what follows is never read",
         2,
         2,
         1,
         false,
         {4, 1, 1, 7, 7},
         {1, 1},
         L""},
        {"a clear code right after a clear code is none",
         2,
         2,
         1,
         false,
         {4, 4, 3, 2},
         {3, 2},
         L""},
        {"rows of a frame: two of three",
         2,
         3,
         2,
         false,
         {4, 0, 1, 2, 2, 1, 0},
         {0, 1, 2, 2, 1, 0},
         L""},
        {"interlaced: rows 0, 4, 2, 1, 3", 2, 1, 5, true, {4, 0, 1, 2, 3, 0}, {0, 1, 2, 3, 0}, L""},
        {"minimum code size 0: 1-bit codes, 1 the clear code",
         0,
         4,
         1,
         false,
         {1, 0, 0, 0, 0},
         {0, 0, 0, 0},
         L""},
        {"minimum code size 9: an index past 255 gives its low 8 bits",
         9,
         2,
         1,
         false,
         {512, 300, 5},
         {44, 5},
         L""},
        {"a first code naming a string",
         2,
         2,
         1,
         false,
         {4, 6},
         {},
         L"broken data stream when reading image file"},
        {"a code past the next entry",
         2,
         3,
         1,
         false,
         {4, 1, 7},
         {},
         L"broken data stream when reading image file"},
        {"minimum code size 13",
         13,
         2,
         1,
         false,
         {0, 0},
         {},
         L"codec configuration error when reading image file"},
        {"the data ending early (the last byte's spare bits read as two codes 0)",
         2,
         8,
         1,
         false,
         {4, 1, 2},
         {},
         L"image file is truncated (0 bytes not processed)"},
        {"an end code: the bytes after it left undecoded at the file's end",
         2,
         4,
         1,
         false,
         {4, 1, 5, 2, 2, 2, 2, 2, 2, 2},
         {},
         L"image file is truncated (4 bytes not processed)"},
    };
    for (const Case& c : cases) {
        Memory memory{subBlocks(packCodes(c.bits, c.codes), 255)};
        const facts::ByteSource source{&memory, memory.bytes.size(), readMemory};
        Rows rows;
        rows.width = c.width;
        const std::wstring refusal =
            lzw::readFrame(source, 0, c.bits, c.interlaced, c.width, c.height, keepRow, &rows);
        EXPECT_EQ(refusal, c.refusal) << c.what;
        if (c.refusal.empty()) {
            EXPECT_EQ(rows.indices, c.indices) << c.what;
        }
    }
}

TEST(LzwDecoder, GivesInterlacedRowsPassByPass) {
    std::vector<int> codes{4};
    for (int i = 0; i < 10; ++i) {
        codes.push_back(i % 4);
        if (i % 2 == 1) {
            codes.push_back(4); // the width kept at 3 bits
        }
    }
    Memory memory{subBlocks(packCodes(2, codes), 255)};
    const facts::ByteSource source{&memory, memory.bytes.size(), readMemory};
    Rows rows;
    rows.width = 1;
    EXPECT_EQ(lzw::readFrame(source, 0, 2, true, 1, 10, keepRow, &rows), L"");
    EXPECT_EQ(rows.order, (std::vector<std::uint32_t>{0, 8, 4, 2, 6, 1, 3, 5, 7, 9}));
}

TEST(LzwDecoder, TakesASubBlockOnlyWhole) {
    // Sub-blocks of 2 bytes, the last cut short by the file's end: the decoder takes none of
    // it, so Pillow counts its length byte and its one byte as not processed.
    std::vector<std::uint8_t> data = subBlocks(packCodes(2, {4, 1, 2, 3, 1, 2, 3, 1}), 2);
    data.erase(data.end() - 2, data.end()); // the last block's second byte and the end gone
    Memory memory{data};
    const facts::ByteSource source{&memory, memory.bytes.size(), readMemory};
    Rows rows;
    rows.width = 100;
    EXPECT_EQ(lzw::readFrame(source, 0, 2, false, 100, 1, keepRow, &rows),
              L"image file is truncated (2 bytes not processed)");
}

TEST(LzwDecoder, ReadsPastA64KiBPieceAsPillowDoes) {
    // A frame whose data runs past Pillow's first 64 KiB read: one decoding across it.
    std::vector<int> codes;
    for (int i = 0; i < 200000; ++i) {
        if (i % 250 == 0) {
            codes.push_back(256); // the width kept at 9 bits
        }
        codes.push_back(i % 251);
    }
    Memory memory{subBlocks(packCodes(8, codes), 255)};
    ASSERT_GT(memory.bytes.size(), lzw::kReadPiece);
    const facts::ByteSource source{&memory, memory.bytes.size(), readMemory};
    Rows rows;
    rows.width = 1000;
    EXPECT_EQ(lzw::readFrame(source, 0, 8, false, 1000, 200, keepRow, &rows), L"");
    ASSERT_EQ(rows.indices.size(), 200000u);
    EXPECT_EQ(rows.indices[199999], 199999 % 251);
}

} // namespace
