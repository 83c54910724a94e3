// lzw.h - a GIF frame's LZW data decoded into rows of palette indices, exactly as Pillow's
// reader decodes it, odd streams included, so that both converters show and refuse alike.
//
// The data, after the image descriptor (and its local colour table):
//   one byte, the minimum code size B (Pillow takes 0 to 12; past 12 its decoder refuses);
//   then sub-blocks: a length byte (1 to 255) and that many bytes, a 0 length ending them.
// The sub-blocks' bytes are one stream of codes, packed least significant bit first, each
// B + 1 bits wide at first, a bit wider each time the table fills its width (to 12 bits).
// Code 2^B clears the table, 2^B + 1 ends the data, codes below 2^B are indices, and codes
// above name the table's strings (the next free entry too: the last string and its first
// index again).
//
// How Pillow treats odd streams, as this decoder does:
//   - the frame ends when its last row is full, whatever follows (no end code is needed);
//   - an end code before that is stepped over: the decoding stops for the bytes read so
//     far, and goes on with the codes after it once the reader hands it more of the file
//     (past the sub-blocks' 0 length, which it reads as a sub-block of no bytes, and into
//     the blocks after them), so that such a frame ends truncated unless the bytes after
//     it happen to fill its rows;
//   - a first code after a clear code that names a string, or a code past the table's next
//     free entry, is a broken data stream; a clear code right after a clear code is none;
//   - a code wider than 8 bits that is an index (B of 9 to 12) gives its low 8 bits;
//   - the table stops growing at 4096 entries, the codes stay 12 bits wide (13 for B 12).
// The reader (readFrame) hands the decoder the file from the data's first sub-block on, in
// pieces of 64 KiB, as Pillow's ImageFile does: a sub-block is decoded only once the
// decoder has all of it, and the bytes it had not decoded when the file ended are those
// Pillow counts in its refusal.
#pragma once

#include "facts.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lzw {

inline constexpr int kBits = 12;                 // the widest code of the table
inline constexpr int kTable = 1 << kBits;        // the table's entries
inline constexpr std::size_t kReadPiece = 65536; // bytes Pillow reads at a time

// Pillow's decoder errors, as it names them in its refusal.
enum class Error { None, Overrun, Broken, Configuration };

// A row decoded: row `y` of the frame (interlaced frames give their rows in pass order),
// `width` indices. The decoder's row buffer: valid only during the call.
using RowSink = void (*)(void* context, std::uint32_t y, const std::uint8_t* row);

struct Decoder {
    // Set by begin:
    int bits = 0;                        // the minimum code size as stored
    bool interlaced = false;             // rows in four passes (every 8th from 0, from 4,
                                         // every 4th from 2, every 2nd from 1)
    std::uint32_t width = 0, height = 0; // the frame's rows
    std::uint8_t* row = nullptr;         // one row, from malloc (end frees it)
    RowSink sink = nullptr;
    void* context = nullptr;
    // The state between pieces:
    int phase = 0;                   // 0 not begun, 1 after a clear, 2 first code, 3 on
    int interlacePass = 0, step = 1; // the pass (1 to 3 then 0, done) and its row step
    std::uint32_t x = 0, y = 0;      // the next index's place in the frame
    std::uint32_t bitBuffer = 0;     // bits read, not yet taken as codes
    int bitCount = 0;
    int blockLeft = 0; // bytes left in the sub-block being read
    int codeSize = 0, codeMask = 0;
    int clear = 0, end = 0, next = 0; // the clear and end codes, the next free entry
    bool stoppedAtEnd = false;        // the last call ended at an end code
    int lastCode = 0;
    std::uint8_t lastData = 0;        // the last string's first index
    int stringAt = kTable;            // where the string being given starts in `string`
    std::uint8_t string[kTable] = {}; // a string, built from its end
    std::uint16_t link[kTable] = {};  // each entry's prefix code
    std::uint8_t data[kTable] = {};   // each entry's last index
};

// Ready for a frame of `width` x `height` (neither 0) whose minimum code size is `bits`,
// each row given to `sink`. False when its row can't be had (nothing held then).
bool begin(Decoder& decoder, int bits, bool interlaced, std::uint32_t width, std::uint32_t height,
           RowSink sink, void* context);
void end(Decoder& decoder);

// Decodes what it can of `bytes` bytes at `buffer` (the stream from where the last call
// stopped), Pillow's decoder's call: the bytes taken (whole sub-blocks, or up to an end
// code), or -1 when the frame is done (error None) or refused (`error`).
std::int64_t decode(Decoder& decoder, const std::uint8_t* buffer, std::size_t bytes, Error& error);

// Frame rows from the file `source`, its LZW data's sub-blocks at `offset` (after the
// code size byte, `bits`), fed to the decoder as Pillow's ImageFile feeds its own. Empty
// on success, else the refusal in Pillow's words (the decoder's error, the file truncated,
// or the memory). `stopped`, when given, is polled between 64 KiB windows of the data: once
// it is true the reading ends, empty, with `wasStopped` set.
std::wstring readFrame(const facts::ByteSource& source, std::uint64_t offset, int bits,
                       bool interlaced, std::uint32_t width, std::uint32_t height, RowSink sink,
                       void* context, bool (*stopped)() = nullptr, bool* wasStopped = nullptr);

} // namespace lzw
