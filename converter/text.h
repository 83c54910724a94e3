// text.h - names and lines between the system's bytes and the driver's wide strings, as
// Python holds them on Linux: argv and file names decoded from UTF-8 with surrogateescape
// (a byte that is no part of a well-formed UTF-8 sequence, 0x80 to 0xFF, becomes the lone
// surrogate U+DC80 to U+DCFF), and encoded back the same way, so that every name, however
// ill-formed, comes back as the very bytes it was made of.
//
// Well-formed UTF-8, as Python's decoder takes it: no overlong form, no surrogate
// (ED A0..BF), nothing past U+10FFFF. A sequence cut short or broken is escaped a byte at a
// time, and decoding goes on at the next byte, which is what Python's error handler does.
#pragma once

#include <string>

namespace text {

// Bytes (a name, an argument, an environment variable) as Python decodes them.
std::wstring fromSystem(const std::string& bytes);

// Back to the system's bytes: U+DC80..U+DCFF as the byte they stand for, any other lone
// surrogate (none comes from fromSystem) as "?", which is what the Python converter prints
// for a character its output can't hold.
std::string toSystem(const std::wstring& text);

} // namespace text
