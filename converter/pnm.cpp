// pnm.cpp - Netpbm's P1 to P6 on code of ours, read exactly as Pillow 9.4's PpmImagePlugin
// reads them (the Python converter's reader): its tokens, its scaling of a maxval other
// than 255 and 65535, its refusals in its own words (Python's, for what it leaves to
// Python: a token that is no number, a message of bytes).
//
// The file: a magic ("P1" to "P6", up to 6 characters, ended by whitespace), then tokens
// (width, height and, but for P1 and P4, maxval), each of at most 10 characters, ended by
// one whitespace byte; "#" anywhere in the header skips to the line's end. Then the rows:
//   P4 a bit a pixel, 1 black, rows padded to bytes; P5 grey, P6 R, G, B: a byte a sample
//   (two, big-endian, from a maxval of 256 on), scaled by Pillow to 0..255 (or 0..65535
//   for grey from 256 on) unless maxval is 255 (or 65535 for grey);
//   P1 "0" and "1" (whitespace between optional), P2 and P3 decimal numbers: read by
//   Pillow in blocks of 1 MiB, each block's comments cut as Pillow cuts them.
// Pillow 9.4 reads no P7 (PAM) and no PF.
#include "dib.h"
#include "picture.h"
#include "samples.h"
#include "source.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace picture {
namespace {

constexpr std::uint64_t kSafeBlock = 1024 * 1024; // Pillow's ImageFile.SAFEBLOCK

bool whitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Python's repr of bytes, as its messages show them.
std::wstring bytesRepr(const std::string& bytes) {
    const bool single =
        bytes.find('\'') == std::string::npos || bytes.find('"') != std::string::npos;
    const wchar_t quote = single ? L'\'' : L'"';
    std::wstring out = L"b";
    out += quote;
    for (unsigned char c : bytes) {
        if (c == quote || c == '\\') {
            out += L'\\';
            out += static_cast<wchar_t>(c);
        } else if (c == '\t') {
            out += L"\\t";
        } else if (c == '\n') {
            out += L"\\n";
        } else if (c == '\r') {
            out += L"\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += L"\\x";
            out += static_cast<wchar_t>(hex[c >> 4]);
            out += static_cast<wchar_t>(hex[c & 15]);
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    out += quote;
    return out;
}

std::wstring hexByte(unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    return std::wstring(L"0x") + static_cast<wchar_t>(hex[c >> 4]) +
           static_cast<wchar_t>(hex[c & 15]);
}

// Whitespace as Python's str.split() takes it.
bool pythonSpace(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The converter's " ".join(text.split()) of a refusal: runs of whitespace one space.
std::wstring joinedWords(const std::wstring& text) {
    std::wstring out;
    bool space = false;
    for (wchar_t c : text) {
        if (pythonSpace(c)) {
            space = !out.empty();
            continue;
        }
        if (space) {
            out += L' ';
            space = false;
        }
        out += c;
    }
    return out;
}

// bytes.decode() of a header token: the text, or Python's UnicodeDecodeError message.
std::wstring decodedOrError(const std::string& bytes) {
    std::wstring text;
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80                 ? 1
                             : c >= 0xC2 && c <= 0xDF ? 2
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xF0 && c <= 0xF4 ? 4
                                                      : 0;
        if (length == 0) {
            return L"'utf-8' codec can't decode byte " + hexByte(c) + L" in position " +
                   std::to_wstring(i) + L": invalid start byte";
        }
        std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) {
                const std::wstring where =
                    k == 1 ? L"byte " + hexByte(c) + L" in position " + std::to_wstring(i)
                           : L"bytes in position " + std::to_wstring(i) + L"-" +
                                 std::to_wstring(n - 1);
                return L"'utf-8' codec can't decode " + where + L": unexpected end of data";
            }
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            // The second byte's range for E0, ED, F0 and F4; else 80..BF.
            unsigned low = 0x80, high = 0xBF;
            if (k == 1) {
                low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
                high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            }
            if (d < low || d > high) {
                const std::wstring where =
                    k == 1 ? L"byte " + hexByte(c) + L" in position " + std::to_wstring(i)
                           : L"bytes in position " + std::to_wstring(i) + L"-" +
                                 std::to_wstring(i + k - 1);
                return L"'utf-8' codec can't decode " + where + L": invalid continuation byte";
            }
            code = code << 6 | (d & 0x3F);
        }
        text += static_cast<wchar_t>(code);
        i += length;
    }
    return joinedWords(L"Token too long in file header: " + text);
}

// Python's int() of bytes in base 10: a sign, digits with single underscores between them.
bool pythonInt(const std::string& token, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i >= token.size()) {
        return false;
    }
    std::int64_t v = 0;
    bool digitBefore = false;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c == '_' && digitBefore && i + 1 < token.size() && token[i + 1] != '_') {
            digitBefore = false;
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0'); // at most 10 digits: no overflow in 64 bits
        digitBefore = true;
    }
    if (!digitBefore) {
        return false;
    }
    value = negative ? -v : v;
    return true;
}

std::wstring intRefusal(const std::string& token) {
    return L"invalid literal for int() with base 10: " + bytesRepr(token);
}

// The file read a byte at a time from `position`, as Pillow's header reader does.
struct Reader {
    source::File& file;
    std::uint64_t position;
    int next() {
        std::uint8_t c;
        if (!source::readAt(file, position, &c, 1)) {
            return -1;
        }
        ++position;
        return c;
    }
};

// Pillow's _read_token: false with its refusal.
bool readToken(Reader& in, std::string& token, std::wstring& reason) {
    token.clear();
    while (token.size() <= 10) {
        const int c = in.next();
        if (c < 0) {
            break;
        }
        if (whitespace(c)) {
            if (token.empty()) {
                continue;
            }
            break;
        }
        if (c == '#') {
            for (int d = in.next(); d >= 0 && d != '\r' && d != '\n'; d = in.next()) {
            }
            continue;
        }
        token += static_cast<char>(c);
    }
    if (token.empty()) {
        reason = L"Reached EOF while reading header";
        return false;
    }
    if (token.size() > 10) {
        reason = decodedOrError(token);
        return false;
    }
    return true;
}

enum class Decoder { Raw, Scaled, Plain };

struct PnmState {
    source::File file;
    char magic = 0;          // '1' to '6'
    std::uint64_t width = 0; // Pillow's, up to 10 digits
    std::uint64_t height = 0;
    std::uint32_t maxval = 0; // 0 for P1 and P4
    Decoder decoder = Decoder::Raw;
    bool grey16 = false; // Pillow's mode I: grey from a maxval of 256 on
    std::uint64_t offset = 0;
};

// The rule's page refusal, for sizes that may pass 32 bits.
std::wstring sizeRefusal(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t size = 62 + (width + 31) / 32 * 4 * height; // exact: both < 10^10
    if (size < rule::kBmpSizeLimit) {
        return L"";
    }
    return L"a page of " + std::to_wstring(width) + L" x " + std::to_wstring(height) +
           L" pixels makes a BMP of " + std::to_wstring(size) +
           L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
}

// Samples made a pixel at a time, handed to the page a band of rows at a time.
struct Band {
    samples::Layout layout;
    std::uint32_t width = 0, height = 0, rows = 0;
    std::uint64_t rowBytes = 0;
    std::uint8_t* buffer = nullptr;
    std::uint64_t filled = 0; // bytes made
    std::uint64_t total = 0;  // bytes the page takes
    Page* page = nullptr;

    bool start(std::uint32_t w, std::uint32_t h, Page& p) {
        width = w;
        height = h;
        page = &p;
        rows = bandRows(w, h);
        rowBytes = samples::rowBytes(layout, w);
        total = rowBytes * h;
        const std::uint64_t bytes = rowBytes * rows;
        buffer = static_cast<std::uint8_t*>(
            bytes <= SIZE_MAX / 2 ? std::malloc(static_cast<std::size_t>(bytes)) : nullptr);
        return buffer != nullptr;
    }
    void put(const std::uint8_t* bytes, std::size_t count) {
        const std::uint64_t bandBytes = rowBytes * rows;
        while (count > 0 && filled < total) {
            const std::uint64_t at = filled % bandBytes;
            std::uint64_t n = bandBytes - at;
            n = n < count ? n : count;
            n = n < total - filled ? n : total - filled;
            std::memcpy(buffer + at, bytes, static_cast<std::size_t>(n));
            bytes += n;
            count -= static_cast<std::size_t>(n);
            filled += n;
            if (filled % bandBytes == 0 || filled == total) {
                const std::uint64_t top = (filled - 1) / bandBytes * rows;
                const std::uint64_t made = (filled - top * rowBytes) / rowBytes;
                samples::bandToBits(layout, buffer, static_cast<std::size_t>(rowBytes),
                                    static_cast<std::uint32_t>(top),
                                    static_cast<std::uint32_t>(made), page->bits);
            }
        }
    }
    bool full() const { return filled >= total; }
    void end() {
        std::free(buffer);
        buffer = nullptr;
    }
};

std::uint16_t big16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Python's round(value / maxval * most): the quotient and product in double precision,
// halves to even.
std::int64_t scaled(std::int64_t value, std::uint32_t maxval, std::uint32_t most) {
    return static_cast<std::int64_t>(
        std::nearbyint(static_cast<double>(value) / maxval * static_cast<double>(most)));
}

void putSample(Band& band, bool grey16, std::int64_t value) {
    if (grey16) {
        const auto v = static_cast<std::uint16_t>(value); // at most 65535 here
        std::uint8_t bytes[2];
        std::memcpy(bytes, &v, 2); // the machine's order
        band.put(bytes, 2);
    } else {
        const auto v = static_cast<std::uint8_t>(value & 255); // Pillow's o8 wraps
        band.put(&v, 1);
    }
}

// Pillow's raw decoder: rows of `rowBytes`, one after another; the 8-bit grey file whose
// rows are all there is mapped, which gives the same.
bool decodeRawRows(PnmState& state, Band& band, Stopped stopped, std::wstring& reason) {
    const std::uint64_t there = state.offset < state.file.size ? state.file.size - state.offset : 0;
    const std::uint64_t rowBytes = band.rowBytes;
    if (there < rowBytes * band.height) {
        // An 8-bit grey file is mapped, and its rows checked as they are mapped.
        if (state.magic == '5' && state.maxval == 255) {
            reason = L"buffer is not large enough";
            return false;
        }
        reason = L"image file is truncated (" + std::to_wstring(there % rowBytes) +
                 L" bytes not processed)";
        return false;
    }
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t at = state.offset;
    while (!band.full()) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        const std::uint64_t left = band.total - band.filled;
        const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        if (!source::readAt(state.file, at, chunk.data(), n)) {
            reason = L"image file is truncated (0 bytes not processed)";
            return false;
        }
        at += n;
        if (state.magic == '4') {
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = static_cast<std::uint8_t>(~chunk[i]); // 1 black: inverted
            }
        } else if (band.layout.kind == samples::Kind::Grey16) {
            for (std::size_t i = 0; i + 1 < n; i += 2) {
                const std::uint16_t v = big16(chunk.data() + i);
                std::memcpy(chunk.data() + i, &v, 2);
            }
        }
        band.put(chunk.data(), n);
    }
    return true;
}

// Pillow's PpmDecoder: a pixel at a time, each sample scaled, until the file ends.
bool decodeScaled(PnmState& state, Band& band, Stopped stopped, std::wstring& reason) {
    const std::uint32_t in = state.maxval < 256 ? 1 : 2;
    const std::uint32_t bands = state.magic == '6' ? 3 : 1;
    const std::uint32_t most = state.grey16 ? 65535 : 255;
    const std::size_t pixel = in * bands;
    std::vector<std::uint8_t> chunk((1 << 16) / pixel * pixel);
    std::uint64_t at = state.offset;
    while (!band.full()) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        const std::uint64_t left = state.file.size > at ? state.file.size - at : 0;
        std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        n = n / pixel * pixel; // a pixel cut short ends the data
        if (n == 0 || !source::readAt(state.file, at, chunk.data(), n)) {
            break;
        }
        at += n;
        for (std::size_t i = 0; i < n && !band.full(); i += in) {
            const std::int64_t v = in == 1 ? chunk[i] : big16(chunk.data() + i);
            const std::int64_t s = scaled(v, state.maxval, most);
            putSample(band, state.grey16, s < most ? s : most);
        }
    }
    if (!band.full()) {
        reason = L"not enough image data";
        return false;
    }
    return true;
}

// Pillow's plain decoder's reading: blocks of 1 MiB, each with its comments cut (a comment
// ends at the first CR or LF as Pillow finds it, and may run into the blocks after).
struct PlainBlocks {
    source::File& file;
    std::uint64_t position;
    bool commentSpans = false;

    std::string read() {
        const std::uint64_t left = file.size > position ? file.size - position : 0;
        const std::size_t n = static_cast<std::size_t>(left < kSafeBlock ? left : kSafeBlock);
        std::string block(n, '\0');
        if (n > 0 &&
            source::readAt(file, position, reinterpret_cast<std::uint8_t*>(block.data()), n)) {
            position += n;
        } else {
            block.clear();
        }
        return block;
    }
    static std::ptrdiff_t commentEnd(const std::string& block, std::size_t start) {
        const std::size_t a0 = block.find('\n', start), b0 = block.find('\r', start);
        const std::ptrdiff_t a = a0 == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(a0);
        const std::ptrdiff_t b = b0 == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(b0);
        return a * b > 0 ? (a < b ? a : b) : (a > b ? a : b); // Pillow's own choice
    }
    std::string withoutComments(std::string block) {
        if (commentSpans) {
            while (!block.empty()) {
                const std::ptrdiff_t end = commentEnd(block, 0);
                if (end != -1) {
                    block.erase(0, static_cast<std::size_t>(end) + 1);
                    break;
                }
                block = read();
            }
        }
        commentSpans = false;
        for (;;) {
            const std::size_t start = block.find('#');
            if (start == std::string::npos) {
                break;
            }
            const std::ptrdiff_t end = commentEnd(block, start);
            if (end != -1) {
                block.erase(start, static_cast<std::size_t>(end) + 1 - start);
            } else {
                block.erase(start);
                commentSpans = true;
                break;
            }
        }
        return block;
    }
};

std::vector<std::string> split(const std::string& block) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < block.size()) {
        while (i < block.size() && whitespace(static_cast<unsigned char>(block[i]))) {
            ++i;
        }
        const std::size_t start = i;
        while (i < block.size() && !whitespace(static_cast<unsigned char>(block[i]))) {
            ++i;
        }
        if (i > start) {
            tokens.push_back(block.substr(start, i - start));
        }
    }
    return tokens;
}

// P1: every byte but whitespace is a pixel, "0" white and "1" black, and any other refused
// (those of the whole block, before the pixels past the page are cut).
bool decodePlainBits(PnmState& state, Band& band, Stopped stopped, std::wstring& reason) {
    PlainBlocks blocks{state.file, state.offset};
    while (!band.full()) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        std::string block = blocks.read();
        if (block.empty()) {
            break;
        }
        block = blocks.withoutComments(block);
        std::string pixels;
        for (char c : block) {
            if (whitespace(static_cast<unsigned char>(c))) {
                continue;
            }
            if (c != '0' && c != '1') {
                reason = bytesRepr("Invalid token for this mode: " + std::string(1, c));
                return false;
            }
            pixels += c == '0' ? '\xFF' : '\0';
        }
        band.put(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size());
    }
    if (!band.full()) {
        reason = L"not enough image data";
        return false;
    }
    return true;
}

// P2 and P3: numbers, each scaled; a number cut by a block's end is kept for the next one
// (and, as Pillow keeps it, again after a block that ends in whitespace).
bool decodePlainNumbers(PnmState& state, Band& band, Stopped stopped, std::wstring& reason) {
    PlainBlocks blocks{state.file, state.offset};
    const std::uint32_t most = state.grey16 ? 65535 : 255;
    std::string half;
    while (!band.full()) {
        if (stopped()) {
            reason.clear();
            return false;
        }
        std::string block = blocks.read();
        if (block.empty()) {
            if (half.empty()) {
                break;
            }
            block.assign(1, ' '); // the kept number, read at the file's end
        }
        block = blocks.withoutComments(block);
        if (!half.empty()) {
            block = half + block;
        }
        std::vector<std::string> tokens = split(block);
        if (!block.empty() && !whitespace(static_cast<unsigned char>(block.back()))) {
            half = tokens.back();
            tokens.pop_back();
            if (half.size() > 10) {
                reason = bytesRepr("Token too long found in data: " + half.substr(0, 11));
                return false;
            }
        }
        for (const std::string& token : tokens) {
            if (token.size() > 10) {
                reason = bytesRepr("Token too long found in data: " + token.substr(0, 11));
                return false;
            }
            std::int64_t value = 0;
            if (!pythonInt(token, value)) {
                reason = intRefusal(token);
                return false;
            }
            if (value > state.maxval) {
                reason = L"Channel value too large for this mode: " + std::to_wstring(value);
                return false;
            }
            const std::int64_t s = scaled(value, state.maxval, most);
            if (state.grey16 && s < 0) {
                reason = L"argument out of range"; // struct's o32 of a negative number
                return false;
            }
            putSample(band, state.grey16, s);
            if (band.full()) {
                break;
            }
        }
    }
    if (!band.full()) {
        reason = L"not enough image data";
        return false;
    }
    return true;
}

bool decodePnmPage(Picture& picture, std::uint32_t, Page& page, std::wstring& reason,
                   Stopped stopped) {
    auto& state = *static_cast<PnmState*>(picture.state);
    reason = sizeRefusal(state.width, state.height);
    if (!reason.empty()) {
        return false;
    }
    reason = dib::pillowImageRefusal(state.width, state.height); // as Pillow makes the image
    if (!reason.empty()) {
        return false;
    }
    const auto width = static_cast<std::uint32_t>(state.width);
    const auto height = static_cast<std::uint32_t>(state.height);
    Band band;
    switch (state.magic) {
    case '1':
        band.layout.kind = samples::Kind::Grey8; // 255 white, 0 black
        break;
    case '4':
        band.layout.kind = samples::Kind::Bilevel;
        break;
    case '3':
    case '6':
        band.layout.kind = samples::Kind::Rgb8;
        break;
    default:
        band.layout.kind = state.grey16 ? samples::Kind::Grey16 : samples::Kind::Grey8;
        break;
    }
    if (!allocatePage(page, width, height) || !band.start(width, height, page)) {
        band.end();
        freePage(page);
        reason = memoryRefusal(width, height);
        return false;
    }
    bool ok = false;
    if (state.decoder == Decoder::Raw) {
        ok = decodeRawRows(state, band, stopped, reason);
    } else if (state.decoder == Decoder::Scaled) {
        ok = decodeScaled(state, band, stopped, reason);
    } else if (state.magic == '1') {
        ok = decodePlainBits(state, band, stopped, reason);
    } else {
        ok = decodePlainNumbers(state, band, stopped, reason);
    }
    band.end();
    return ok;
}

void closePnm(Picture& picture) {
    auto* state = static_cast<PnmState*>(picture.state);
    if (state != nullptr) {
        source::close(state->file);
        delete state;
    }
    picture.state = nullptr;
}

const picture::Reader kPnmReader{decodePnmPage, closePnm};

// The header as Pillow's _open reads it; false with its refusal.
bool readPnmHeader(PnmState& state, std::wstring& reason) {
    Reader in{state.file, 0};
    std::string magic;
    for (int i = 0; i < 6; ++i) {
        const int c = in.next();
        if (c < 0 || whitespace(c)) {
            break;
        }
        magic += static_cast<char>(c);
    }
    if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
        reason = L"not a picture that Pillow can read"; // no magic of Pillow's
        return false;
    }
    state.magic = magic[1];
    const bool plain = state.magic <= '3';
    const bool bits = state.magic == '1' || state.magic == '4';
    std::int64_t values[3] = {0, 0, 0};
    for (int i = 0; i < (bits ? 2 : 3); ++i) {
        std::string token;
        if (!readToken(in, token, reason)) {
            return false;
        }
        if (!pythonInt(token, values[i])) {
            reason = intRefusal(token);
            return false;
        }
        if (i == 2 && !(values[2] > 0 && values[2] < 65536)) {
            reason = L"maxval must be greater than 0 and less than 65536";
            return false;
        }
    }
    state.maxval = static_cast<std::uint32_t>(values[2]);
    const bool grey = state.magic == '2' || state.magic == '5';
    state.grey16 = grey && state.maxval > 255;
    state.decoder = plain ? Decoder::Plain
                    : bits || state.maxval == 255 || (grey && state.maxval == 65535)
                        ? Decoder::Raw
                        : Decoder::Scaled;
    state.offset = in.position;
    // Pillow's size check: no pixels, no picture.
    if (values[0] <= 0 || values[1] <= 0) {
        reason = L"not a picture that Pillow can read";
        return false;
    }
    state.width = static_cast<std::uint64_t>(values[0]);
    state.height = static_cast<std::uint64_t>(values[1]);
    return true;
}

} // namespace

bool openPnm(Picture& picture, std::wstring& reason) {
    auto* state = new (std::nothrow) PnmState;
    if (state == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    if (!source::open(picture.path, state->file)) {
        delete state;
        reason = L"cannot open it";
        return false;
    }
    if (!readPnmHeader(*state, reason)) {
        source::close(state->file);
        delete state;
        return false;
    }
    picture.pages = 1;
    picture.reader = &kPnmReader;
    picture.state = state;
    return true;
}

} // namespace picture
