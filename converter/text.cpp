// UTF-8 with surrogateescape, both ways; the forms are in text.h.
#include "text.h"

#include <cstdint>

namespace text {
namespace {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), and its code point in
// `code`; 0 when the byte there starts none.
std::size_t sequenceAt(const std::string& bytes, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t first = byte(at);
    if (first < 0x80) {
        code = first;
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF; // the second byte's range, narrowed per lead byte
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0F;
        low = first == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = first == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07;
        low = first == 0xF0 ? 0x90 : 0x80;  // no overlong form
        high = first == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > bytes.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
        code = code << 6 | (next & 0x3F);
    }
    return length;
}

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::wstring fromSystem(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t code = 0;
        const std::size_t length = sequenceAt(bytes, at, code);
        if (length == 0) {
            out += static_cast<wchar_t>(0xDC00 + static_cast<std::uint8_t>(bytes[at]));
            ++at;
        } else {
            out += static_cast<wchar_t>(code);
            at += length;
        }
    }
    return out;
}

std::string toSystem(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text) {
        const auto c = static_cast<std::uint32_t>(w);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00); // a byte that was no UTF-8
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out += '?';
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

} // namespace text
