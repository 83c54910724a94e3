// libFuzzer target: the GIF LZW decoder on any stream. Its input: the minimum code size
// (1 byte, taken up to 15 so that the refused ones come too), the frame's width and height
// (1 byte each, 1 to 256), the interlace flag (1 byte, bit 0), then the data's sub-blocks.
//
// Besides never reading or writing out of bounds (ASan, UBSan), the decoder keeps two
// promises checked here: every row it gives is one of the frame's, given once; and its
// answer does not depend on how the file is cut into pieces, Pillow's 64 KiB or a whole
// sub-block at a time (the same decoding, fed a byte at a time past each stop, gives the
// same rows and the same error).
//
// Built as fuzz_lzw by the fuzz preset (fuzz/CMakeLists.txt); fuzz/run.sh runs it.
#include "lzw.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Rows {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> seen;    // each row given yet
    std::vector<std::uint8_t> indices; // the rows as given
};

void keepRow(void* context, std::uint32_t y, const std::uint8_t* row) {
    Rows& rows = *static_cast<Rows*>(context);
    if (y >= rows.height || rows.seen[y]) {
        std::abort(); // a row outside the frame, or one given twice
    }
    rows.seen[y] = 1;
    rows.indices.insert(rows.indices.end(), row, row + rows.width);
}

// The whole stream to one decoder, handed as much as it takes at a time: all of what is
// left at once (`step` 0), or `step` more bytes each time it stops for more.
lzw::Error decodeAll(const std::uint8_t* data, std::size_t size, int bits, bool interlaced,
                     Rows& rows, std::size_t step) {
    lzw::Decoder* decoder = new lzw::Decoder;
    lzw::Error error = lzw::Error::None;
    if (!lzw::begin(*decoder, bits, interlaced, rows.width, rows.height, keepRow, &rows)) {
        std::abort();
    }
    std::size_t taken = 0, handed = step == 0 ? size : 0;
    for (;;) {
        if (handed > size) {
            handed = size;
        }
        const std::int64_t n = lzw::decode(*decoder, data + taken, handed - taken, error);
        if (n < 0) {
            break;
        }
        taken += static_cast<std::size_t>(n);
        if (decoder->stoppedAtEnd) {
            continue; // Pillow's reader hands the bytes after an end code on
        }
        if (handed == size) {
            error = lzw::Error::Overrun; // out of data: marked apart from every real error
            break;
        }
        handed += step;
    }
    lzw::end(*decoder);
    delete decoder;
    return error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const int bits = data[0] & 15;
    const std::uint32_t width = data[1] + 1u, height = data[2] + 1u;
    const bool interlaced = (data[3] & 1) != 0;
    data += 4;
    size -= 4;
    Rows whole, bytewise;
    whole.width = bytewise.width = width;
    whole.height = bytewise.height = height;
    whole.seen.assign(height, 0);
    bytewise.seen.assign(height, 0);
    const lzw::Error a = decodeAll(data, size, bits, interlaced, whole, 0);
    const lzw::Error b = decodeAll(data, size, bits, interlaced, bytewise, 1);
    if (a != b || whole.indices != bytewise.indices) {
        std::abort(); // the answer depends on the pieces the stream came in
    }
    return 0;
}
