// A GIF frame's LZW data decoded as Pillow's reader decodes it; the rules are in lzw.h.
#include "lzw.h"

#include <cstdlib>
#include <new>

namespace lzw {
namespace {

// The row just filled given away, and the next one's place: false when none is left.
bool nextRow(Decoder& d) {
    d.sink(d.context, d.y, d.row);
    d.x = 0;
    d.y += d.step;
    while (d.y >= d.height) {
        switch (d.interlacePass) {
        case 1: // every 8th row from 4
            d.y = 4;
            d.interlacePass = 2;
            break;
        case 2: // every 4th row from 2
            d.step = 4;
            d.y = 2;
            d.interlacePass = 3;
            break;
        case 3: // every 2nd row from 1
            d.step = 2;
            d.y = 1;
            d.interlacePass = 0;
            break;
        default:
            return false;
        }
    }
    return true;
}

// The table as it is after a clear code (and at the start).
void clearTable(Decoder& d) {
    d.next = d.clear + 2;
    d.codeSize = d.bits + 1;
    d.codeMask = (1 << d.codeSize) - 1;
    d.stringAt = kTable;
    d.phase = 2;
}

// `code`'s string put in `string` (its first index in lastData), and the table grown by
// the last string and that index. False for a code the table can't have.
bool expand(Decoder& d, int code) {
    const int thisCode = code;
    if (code > d.next) {
        return false;
    }
    if (code == d.next) { // the entry being made: the last string and its first index
        if (d.stringAt <= 0) {
            return false;
        }
        d.string[--d.stringAt] = d.lastData;
        code = d.lastCode;
    }
    while (code >= d.clear) {
        if (d.stringAt <= 0 || code >= kTable) {
            return false;
        }
        d.string[--d.stringAt] = d.data[code];
        code = d.link[code];
    }
    d.lastData = static_cast<std::uint8_t>(code);
    if (d.next < kTable) { // a full table takes no more entries
        d.data[d.next] = static_cast<std::uint8_t>(code);
        d.link[d.next] = static_cast<std::uint16_t>(d.lastCode);
        if (d.next == d.codeMask && d.codeSize < kBits) {
            ++d.codeSize;
            d.codeMask = (1 << d.codeSize) - 1;
        }
        ++d.next;
    }
    d.lastCode = thisCode;
    return true;
}

} // namespace

bool begin(Decoder& decoder, int bits, bool interlaced, std::uint32_t width, std::uint32_t height,
           RowSink sink, void* context) {
    decoder = Decoder{};
    decoder.row = static_cast<std::uint8_t*>(std::malloc(width));
    decoder.bits = bits;
    decoder.interlaced = interlaced;
    decoder.width = width;
    decoder.height = height;
    decoder.sink = sink;
    decoder.context = context;
    return decoder.row != nullptr;
}

void end(Decoder& decoder) {
    std::free(decoder.row);
    decoder.row = nullptr;
}

std::int64_t decode(Decoder& d, const std::uint8_t* buffer, std::size_t bytes, Error& error) {
    error = Error::None;
    d.stoppedAtEnd = false;
    const std::uint8_t* at = buffer;
    if (d.phase == 0) {
        if (d.bits < 0 || d.bits > kBits) {
            error = Error::Configuration;
            return -1;
        }
        d.clear = 1 << d.bits;
        d.end = d.clear + 1;
        d.interlacePass = d.interlaced ? 1 : 0;
        d.step = d.interlaced ? 8 : 1;
        d.phase = 1;
    }
    for (;;) {
        if (d.phase == 1) {
            clearTable(d);
        }
        const std::uint8_t* indices = &d.lastData;
        int count = 1;
        if (d.stringAt < kTable) { // the rest of the last code's string
            indices = d.string + d.stringAt;
            count = kTable - d.stringAt;
            d.stringAt = kTable;
        } else {
            while (d.bitCount < d.codeSize) {
                if (d.blockLeft > 0) {
                    d.bitBuffer |= std::uint32_t{*at++} << d.bitCount;
                    --bytes;
                    --d.blockLeft;
                    d.bitCount += 8;
                } else if (bytes < 1 || bytes < std::size_t{*at} + 1) {
                    return at - buffer; // a sub-block is begun only once it is all here
                } else {
                    d.blockLeft = *at++;
                    --bytes;
                }
            }
            const int code = static_cast<int>(d.bitBuffer) & d.codeMask;
            d.bitBuffer >>= d.codeSize;
            d.bitCount -= d.codeSize;
            if (code == d.clear) {
                if (d.phase != 2) {
                    d.phase = 1;
                }
                continue;
            }
            if (code == d.end) {
                d.stoppedAtEnd = true;
                return at - buffer;
            }
            if (d.phase == 2) { // the first code after a clear: an index
                if (code > d.clear) {
                    error = Error::Broken;
                    return -1;
                }
                d.lastData = static_cast<std::uint8_t>(code);
                d.lastCode = code;
                d.phase = 3;
            } else if (!expand(d, code)) {
                error = Error::Broken;
                return -1;
            }
        }
        if (d.y >= d.height) {
            error = Error::Overrun;
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            d.row[d.x] = indices[i];
            if (++d.x >= d.width && !nextRow(d)) {
                return -1; // the last row is full: the frame is done
            }
        }
    }
}

std::wstring readFrame(const facts::ByteSource& source, std::uint64_t offset, int bits,
                       bool interlaced, std::uint32_t width, std::uint32_t height, RowSink sink,
                       void* context, bool (*stopped)(), bool* wasStopped) {
    Decoder* decoder = new (std::nothrow) Decoder;
    if (decoder == nullptr || !begin(*decoder, bits, interlaced, width, height, sink, context)) {
        delete decoder;
        return L"not enough memory";
    }
    // Pillow keeps the bytes its decoder has not taken and adds the next 64 KiB of the
    // file to them before each call: the bytes it holds are always the file's from `taken`
    // to `read`. Here they are read a window at a time (a window holds a whole sub-block
    // past its 64 KiB), and one call of Pillow's is as many of ours as its bytes need.
    constexpr std::size_t kWindow = kReadPiece + 256;
    auto* window = static_cast<std::uint8_t*>(std::malloc(kWindow));
    std::uint64_t taken = offset < source.size ? offset : source.size;
    std::uint64_t read = taken;
    Error error = Error::None;
    std::wstring refusal;
    bool done = window == nullptr;
    if (window == nullptr) {
        refusal = L"not enough memory";
    }
    while (!done) {
        if (read >= source.size) {
            refusal = L"image file is truncated (" + std::to_wstring(read - taken) +
                      L" bytes not processed)";
            break;
        }
        read = source.size - read < kReadPiece ? source.size : read + kReadPiece;
        for (;;) {
            if (stopped != nullptr && stopped()) {
                if (wasStopped != nullptr) {
                    *wasStopped = true;
                }
                done = true;
                break;
            }
            const std::uint64_t left = read - taken;
            const std::size_t count = left < kWindow ? static_cast<std::size_t>(left) : kWindow;
            if (!source.read(source.context, taken, window, count)) {
                refusal = L"image file is truncated";
                done = true;
                break;
            }
            const std::int64_t n = decode(*decoder, window, count, error);
            if (n < 0) {
                done = true;
                break;
            }
            taken += static_cast<std::uint64_t>(n);
            if (decoder->stoppedAtEnd || count == left) {
                break; // Pillow's call returns here: it reads more before the next
            }
        }
    }
    switch (error) {
    case Error::Overrun:
        refusal = L"buffer overrun when reading image file";
        break;
    case Error::Broken:
        refusal = L"broken data stream when reading image file";
        break;
    case Error::Configuration:
        refusal = L"codec configuration error when reading image file";
        break;
    case Error::None:
        break;
    }
    std::free(window);
    end(*decoder);
    delete decoder;
    return refusal;
}

} // namespace lzw
