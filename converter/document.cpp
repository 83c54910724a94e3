// document.cpp - PDF and PostScript through Ghostscript, run as a program of its own, as the
// Python converter runs it:
//
//   1. Ghostscript is found on PATH ("gs": the first of PATH's folders that holds it as an
//      executable file; never the working folder). On Windows gswin64c.exe or gswin32c.exe
//      on Path, else where its installer recorded it (platform::findGhostscript).
//   2. A folder of ours is made in the temporary folder (mkdtemp), and the document is linked
//      into it (a copy where no link can be made) as source.pdf or source.ps: Ghostscript
//      reads a name that starts with "-" as an option and one that holds "%" as one of its
//      devices (%pipe% runs a command). Ghostscript runs in that folder, its TMPDIR (TEMP and
//      TMP on Windows) that folder too, so that its own temporaries go where closeDocument
//      removes them.
//   3. PostScript is turned into a PDF first (pdfwrite, document.pdf): a PostScript
//      document's pages are known only once it has run.
//   4. -dPDFINFO tells the pages: "File has N pages", then "Page K MediaBox: [x0 y0 x1 y1]"
//      and, on that line, "Rotate = R" for a turned page. Each page's size in pixels at the
//      dpi asked (the box rounded up) is refused now when its BMP would be too big.
//   5. The pages are rendered in one run (per range of pages asked for) as raw PGM ("P5 W H
//      255", then W x H bytes of grey, top row first) into a pipe, in grey with no
//      anti-aliasing; each is read a band at a time into the page's bits by the grey rule.
//
// Ghostscript is started through platform.h (posix_spawn on Linux, CreateProcessW on Windows;
// no shell; arguments all ours), its input empty. The runs of steps 3 and 4 print both
// outputs into one pipe, read as they come, up to a bound; a rendering's standard error goes
// to a file of ours, of which only the end is read. A run that is stopped, or whose page is
// refused, is killed and waited for. Ghostscript's text is read as the Python converter reads
// it: UTF-8 with each bad sequence replaced, its blanks and digits Python's (Unicode's) own.
#include "document.h"

#include "samples.h"

#include "platform.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#ifndef _WIN32
#include <locale.h>
#endif

namespace document {
namespace {

constexpr const wchar_t* kMissing =
    L"a PDF or PostScript document, which is read through Ghostscript: install it (Debian and "
    L"Fedora: the ghostscript package; Windows: gswin64c from ghostscript.com)";
constexpr const wchar_t* kStopped = L"stopped";
constexpr const wchar_t* kEndedInside = L"Ghostscript's output ended inside a page";
// What the run of step 3 or 4 may print before it is ended as a runaway: a PostScript loop that
// prints forever would otherwise fill the memory (the Python converter's fate: "not enough
// memory"). Ghostscript tells a page in well under 200 bytes: 80,000 pages and more fit.
constexpr std::size_t kTextBound = std::size_t{16} << 20;
// A PGM header's field, at most: Ghostscript's are a few digits.
constexpr std::size_t kFieldBound = 32;
// The end of a rendering's errors that is read, at most.
constexpr std::size_t kErrorsBound = std::size_t{16} << 20;

// --- Text as Python reads it.

// Python's str.isspace(): the blanks of split(), strip() and a pattern's \s.
bool isBlank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ends of lines of Python's str.splitlines().
bool isLineBreak(wchar_t c) {
    return c == L'\n' || c == L'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Each run of ten decimal digits (Unicode 14's Nd, Python 3.11's \d), by its zero.
constexpr std::uint32_t kDigitZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// A decimal digit's value (Python's \d, int() and float() take them all), or -1.
int digitValue(wchar_t c) {
    const auto code = static_cast<std::uint32_t>(c);
    for (const std::uint32_t zero : kDigitZeros) {
        if (code >= zero && code < zero + 10) {
            return static_cast<int>(code - zero);
        }
    }
    return -1;
}

bool isDigit(wchar_t c) {
    return digitValue(c) >= 0;
}

// UTF-8 as Python decodes it with errors="replace": each maximal part of a bad sequence one
// U+FFFD; with `escape`, as it decodes a file's name (errors="surrogateescape"): each byte of
// such a part U+DC00 and the byte, which the driver writes back as that byte.
std::wstring fromUtf8(const std::uint8_t* bytes, std::size_t size, bool escape = false) {
    std::wstring text;
    text.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = bytes[i];
        int more = 0;
        std::uint8_t low = 0x80, high = 0xBF; // the second byte's range
        std::uint32_t code = 0;
        if (b < 0x80) {
            text += static_cast<wchar_t>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1, code = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, code = b & 0x0Fu;
            low = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
            high = b == 0xED ? 0x9F : 0xBF; // no surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3, code = b & 0x07u;
            low = b == 0xF0 ? 0x90 : 0x80;  // no overlong form
            high = b == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        } else {
            text += static_cast<wchar_t>(escape ? 0xDC00 + b : 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool whole = true;
        for (int k = 0; k < more; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
            if (j >= size || bytes[j] < lo || bytes[j] > hi) {
                whole = false;
                break;
            }
            code = code << 6 | (bytes[j] & 0x3Fu);
        }
        if (whole && sizeof(wchar_t) == 2 && code > 0xFFFF) {
            // Windows' wide strings are UTF-16: a pair of surrogates.
            text += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            text += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else if (whole) {
            text += static_cast<wchar_t>(code);
        } else if (!escape) {
            text += static_cast<wchar_t>(0xFFFD);
        } else {
            for (std::size_t k = i; k < j; ++k) {
                text += static_cast<wchar_t>(0xDC00 + bytes[k]);
            }
        }
        i = j; // a bad byte after a start is read again, as a start
    }
    return text;
}

std::wstring fromUtf8(const std::string& bytes) {
    return fromUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The words of `text` (Python's str.split()), one space between them.
std::wstring words(const std::wstring& text) {
    std::wstring joined;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !isBlank(text[i])) {
            ++i;
        }
        if (i > start) {
            if (!joined.empty()) {
                joined += L' ';
            }
            joined.append(text, start, i - start);
        }
    }
    return joined;
}

// The last of str.splitlines() that holds more than blanks, stripped.
std::wstring lastLine(const std::wstring& text) {
    std::size_t past = text.size();
    while (past > 0) {
        std::size_t start = past;
        while (start > 0 && !isLineBreak(text[start - 1])) {
            --start;
        }
        std::size_t first = start, end = past;
        while (first < end && isBlank(text[first])) {
            ++first;
        }
        while (end > first && isBlank(text[end - 1])) {
            --end;
        }
        if (end > first) {
            return text.substr(first, end - first);
        }
        past = start == 0 ? 0 : start - 1;
    }
    return L"";
}

// --- Ghostscript's PDF information, read as the Python converter's patterns match it:
//   File has (\d+) pages?
//   Page (\d+) MediaBox: \[\s*N\s+N\s+N\s+N\s*\](?:[^\n]*?Rotate\s*=\s*(-?\d+))?
// with N one run of [-\d.e], each pattern found left to right as a regular expression search
// finds it, its numbers read by int() and float().

// A whole number's digits as ASCII, without leading zeros ("0" for zero): exact, of any length.
std::string wholeDigits(const std::wstring& digits) {
    std::string ascii;
    for (const wchar_t c : digits) {
        if (!ascii.empty() || digitValue(c) != 0) {
            ascii += static_cast<char>('0' + digitValue(c));
        }
    }
    return ascii.empty() ? "0" : ascii;
}

// Whole numbers as their digits, in the order of their values.
struct ByValue {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// Reads what `take` accepts, at least one character, from `at`; false when none.
template <typename Accepts>
bool run(const std::wstring& text, std::size_t& at, std::wstring& into, Accepts take) {
    const std::size_t start = at;
    while (at < text.size() && take(text[at])) {
        ++at;
    }
    into.assign(text, start, at - start);
    return at > start;
}

bool literal(const std::wstring& text, std::size_t& at, const wchar_t* word) {
    const std::size_t length = std::wcslen(word);
    if (text.compare(at, length, word) != 0) {
        return false;
    }
    at += length;
    return true;
}

void skipBlanks(const std::wstring& text, std::size_t& at) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
}

// "Rotate\s*=\s*(-?\d+)" at `at`: true with R, and `end` after it.
bool rotateAt(const std::wstring& text, std::size_t at, std::wstring& rotate, std::size_t& end) {
    std::size_t i = at;
    if (!literal(text, i, L"Rotate")) {
        return false;
    }
    skipBlanks(text, i);
    if (i >= text.size() || text[i] != L'=') {
        return false;
    }
    ++i;
    skipBlanks(text, i);
    const bool negative = i < text.size() && text[i] == L'-';
    std::size_t j = i + (negative ? 1 : 0);
    if (!run(text, j, rotate, isDigit)) {
        return false;
    }
    rotate.insert(0, negative ? L"-" : L"");
    end = j;
    return true;
}

// What the last search for a turn found, so that the next page's search on the same line
// starts from it rather than afresh: a line that tells many pages is read once, not once
// for each.
struct RotateSearch {
    std::size_t from = std::wstring::npos;  // where it began
    std::size_t found = std::wstring::npos; // where a turn starts; npos: none up to `end`
    std::size_t end = 0;                    // where it stopped: `found`, or the line's end
};

// The first turn from `at` on the same line, as a lazy [^\n]*? finds it; `at` then after it.
bool rotation(const std::wstring& text, std::size_t& at, std::wstring& rotate,
              RotateSearch& search) {
    const bool known = search.from != std::wstring::npos && search.from <= at && at <= search.end &&
                       (search.found == std::wstring::npos || search.found >= at);
    if (!known) {
        search.from = at;
        search.found = std::wstring::npos;
        std::size_t p = at, end = 0;
        for (; p < text.size() && text[p] != L'\n'; ++p) {
            if (rotateAt(text, p, rotate, end)) {
                search.found = p;
                break;
            }
        }
        search.end = p;
    }
    std::size_t end = 0;
    if (search.found == std::wstring::npos || !rotateAt(text, search.found, rotate, end)) {
        return false;
    }
    at = end;
    return true;
}

// Whether int(R) % 180 == 90 (Python's modulo: never negative), exact for any length.
bool quarterTurned(const std::wstring& rotate) {
    std::uint32_t rest = 0;
    for (const wchar_t c : rotate) {
        if (c != L'-') {
            rest = (rest * 10 + static_cast<std::uint32_t>(digitValue(c))) % 180;
        }
    }
    const bool negative = !rotate.empty() && rotate[0] == L'-';
    return (negative && rest != 0 ? 180 - rest : rest) == 90;
}

// Python's float() of a run of [-\d.e]: its value, or false (Python's ValueError).
bool pythonFloat(const std::wstring& text, double& value) {
    std::string ascii;
    for (const wchar_t c : text) {
        ascii += isDigit(c) ? static_cast<char>('0' + digitValue(c)) : static_cast<char>(c);
    }
    // -?(D+\.?D*|\.D+)(e-?D+)?, the forms of float() these characters can make.
    std::size_t i = ascii[0] == '-' ? 1 : 0;
    const std::size_t before = i;
    while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') {
        ++i;
    }
    bool digits = i > before;
    if (i < ascii.size() && ascii[i] == '.') {
        const std::size_t after = ++i;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') {
            ++i;
        }
        digits = digits || i > after;
    }
    if (!digits) {
        return false;
    }
    if (i < ascii.size() && ascii[i] == 'e') {
        i += i + 1 < ascii.size() && ascii[i + 1] == '-' ? 2 : 1;
        const std::size_t exponent = i;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') {
            ++i;
        }
        if (i == exponent) {
            return false;
        }
    }
    if (i != ascii.size()) {
        return false;
    }
    // Correctly rounded, to infinity past the largest, as Python's; never the locale's point.
#ifdef _WIN32
    value = __mingw_strtod(ascii.c_str(), nullptr); // gdtoa's, correctly rounded; "." always
#else
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    value = strtod_l(ascii.c_str(), nullptr, c);
#endif
    return true;
}

// One "Page K MediaBox: [...]" at `at`; false when it is not one there. A value float()
// refuses gives its refusal in `refusal`.
bool pageAt(const std::wstring& text, std::size_t& at, std::string& number, Box& box,
            std::wstring& refusal, RotateSearch& search) {
    std::size_t i = at;
    std::wstring digits, values[4];
    if (!literal(text, i, L"Page ") || !run(text, i, digits, isDigit) ||
        !literal(text, i, L" MediaBox: [")) {
        return false;
    }
    skipBlanks(text, i);
    const auto isValue = [](wchar_t c) {
        return isDigit(c) || c == L'-' || c == L'.' || c == L'e';
    };
    for (int n = 0; n < 4; ++n) {
        const std::size_t before = i;
        if (n > 0) {
            skipBlanks(text, i);
            if (i == before) {
                return false; // the values are apart
            }
        }
        if (!run(text, i, values[n], isValue)) {
            return false;
        }
    }
    skipBlanks(text, i);
    if (!literal(text, i, L"]")) {
        return false;
    }
    std::wstring rotate;
    rotation(text, i, rotate, search);
    double read[4] = {0, 0, 0, 0};
    for (const int n : {2, 0, 3, 1}) { // abs(float(x1) - float(x0)), then y: Python's order
        if (!pythonFloat(values[n], read[n])) {
            refusal = L"could not convert string to float: '" + values[n] + L"'";
            return false;
        }
    }
    number = wholeDigits(digits);
    box = {std::fabs(read[2] - read[0]), std::fabs(read[3] - read[1])};
    if (!rotate.empty() && quarterTurned(rotate)) {
        std::swap(box.width, box.height);
    }
    at = i;
    return true;
}

// The count of "File has N page", or false when none is told.
bool pageCount(const std::wstring& text, std::string& count) {
    for (std::size_t at = text.find(L"File has "); at != std::wstring::npos;
         at = text.find(L"File has ", at + 1)) {
        std::size_t i = at + 9;
        std::wstring digits;
        if (run(text, i, digits, isDigit) && literal(text, i, L" page")) {
            count = wholeDigits(digits);
            return true;
        }
    }
    return false;
}

// Each page's size from Ghostscript's PDF information, in the order of the pages' numbers (a
// page told twice: its last telling holds). The refusal, or empty.
std::wstring pageBoxes(const std::wstring& text, std::vector<Box>& boxes) {
    std::map<std::string, Box, ByValue> found;
    RotateSearch search;
    for (std::size_t i = 0; i < text.size();) {
        std::string number;
        Box box{0, 0};
        std::wstring refusal;
        if (pageAt(text, i, number, box, refusal, search)) {
            found[number] = box;
        } else if (!refusal.empty()) {
            return refusal;
        } else {
            ++i;
        }
    }
    std::string count;
    if (!pageCount(text, count) || count != std::to_string(found.size())) {
        return L"Ghostscript gave no page sizes for it (Ghostscript 9.56 or later tells them)";
    }
    for (const auto& [number, box] : found) {
        boxes.push_back(box);
    }
    return L"";
}

// --- Whole numbers past 64 bits, for the refusal of a page that large (Python's integers).

using Big = std::vector<std::uint32_t>; // 32-bit limbs, least significant first

Big bigOf(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// A whole, finite, non-negative double, exact.
Big bigOfWhole(double value) {
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent); // value = fraction * 2^exponent
    if (exponent <= 64) {
        return bigOf(static_cast<std::uint64_t>(value));
    }
    // The 53 bits of the fraction, then shifted by whole limbs and the bits left.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    Big big(static_cast<std::size_t>(shift / 32) + 3, 0);
    const unsigned bits = static_cast<unsigned>(shift % 32);
    const std::size_t limb = static_cast<std::size_t>(shift / 32);
    big[limb] = static_cast<std::uint32_t>(mantissa << bits); // the low 64 bits of it kept
    big[limb + 1] = static_cast<std::uint32_t>((mantissa << bits) >> 32);
    big[limb + 2] = static_cast<std::uint32_t>(bits == 0 ? 0 : mantissa >> (64 - bits));
    return big;
}

Big multiply(const Big& a, const Big& b) {
    Big product(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0; // each step's sum stays under 2^64
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::uint64_t sum = product[i + j] + std::uint64_t{a[i]} * b[j] + carry;
            product[i + j] = static_cast<std::uint32_t>(sum);
            carry = sum >> 32;
        }
        product[i + b.size()] = static_cast<std::uint32_t>(carry);
    }
    return product;
}

void addSmall(Big& a, std::uint32_t value) {
    std::uint64_t carry = value;
    for (std::size_t i = 0; i < a.size() && carry != 0; ++i) {
        const std::uint64_t sum = a[i] + carry;
        a[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry != 0) {
        a.push_back(static_cast<std::uint32_t>(carry));
    }
}

// a / divisor, in place; the remainder.
std::uint32_t divideSmall(Big& a, std::uint32_t divisor) {
    std::uint64_t rest = 0;
    for (std::size_t i = a.size(); i > 0; --i) {
        const std::uint64_t part = rest << 32 | a[i - 1];
        a[i - 1] = static_cast<std::uint32_t>(part / divisor);
        rest = part % divisor;
    }
    return static_cast<std::uint32_t>(rest);
}

bool isZero(const Big& a) {
    for (const std::uint32_t limb : a) {
        if (limb != 0) {
            return false;
        }
    }
    return true;
}

// Whether a < limit.
bool below(const Big& a, std::uint64_t limit) {
    for (std::size_t i = 2; i < a.size(); ++i) {
        if (a[i] != 0) {
            return false;
        }
    }
    const std::uint64_t low =
        (a.size() > 1 ? std::uint64_t{a[1]} << 32 : 0) | (a.empty() ? 0 : a[0]);
    return low < limit;
}

std::wstring decimal(Big a) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + divideSmall(a, 10)));
    } while (!isZero(a));
    return digits;
}

// The refusal for a page whose BMP bwtally would refuse, whatever its size in pixels: its
// file is 62 + 4 ceil(w / 32) h bytes (exact).
std::wstring sizeRefusal(const Big& width, const Big& height) {
    if (below(width, std::uint64_t{UINT32_MAX} + 1) &&
        below(height, std::uint64_t{UINT32_MAX} + 1)) {
        return picture::bmpSizeRefusal(width[0], height[0]);
    }
    Big stride = width;
    addSmall(stride, 31);
    divideSmall(stride, 32);
    Big size = multiply(stride, bigOf(4));
    size = multiply(size, height);
    addSmall(size, 62);
    if (below(size, 2147483648u)) {
        return L"";
    }
    return L"a page of " + decimal(width) + L" x " + decimal(height) + L" pixels makes a BMP of " +
           decimal(size) + L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
}

// Ghostscript's page at `dpi`, math.ceil(points * dpi / 72): false with Python's refusal
// for a size that is no number.
bool pixelsOf(double points, std::uint64_t dpi, Big& pixels, std::wstring& refusal) {
    const double value = std::ceil(points * static_cast<double>(dpi) / 72);
    if (std::isnan(value)) {
        refusal = L"cannot convert float NaN to integer";
        return false;
    }
    if (std::isinf(value)) {
        refusal = L"cannot convert float infinity to integer";
        return false;
    }
    pixels = bigOfWhole(value);
    return true;
}

// --- Ghostscript's runs, through platform.h: the program started, read and waited for.

// Python's words for a program that can't be started: the system's, and the program.
std::wstring cannotStart(const Document& document, const platform::Failure& failure) {
    return platform::messageOf(failure) + L" (" + platform::nameOf(document.ghostscript) + L")";
}

enum class Outcome { Done, Failed, Runaway, Stopped };

// Runs Ghostscript to its end, both its outputs in `text` as they come. Failed: its last line
// in `refusal`.
Outcome runToEnd(const Document& document, const std::vector<std::string>& arguments,
                 std::string& text, std::wstring& refusal, picture::Stopped stopped) {
    platform::Handle ours = platform::kNone, theirs = platform::kNone;
    platform::Failure failure;
    if (!platform::makePipe(ours, theirs, failure)) {
        refusal = platform::messageOf(failure);
        return Outcome::Failed;
    }
    platform::Handle process = platform::kNone;
    const bool started = platform::startProgram(document.ghostscript, arguments, document.scratch,
                                                theirs, theirs, process, failure);
    platform::closeHandle(theirs); // Ghostscript holds its own: the pipe ends when it does
    if (!started) {
        platform::closeHandle(ours);
        refusal = cannotStart(document, failure);
        return Outcome::Failed;
    }
    Outcome outcome = Outcome::Done;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const long got = platform::readSome(ours, chunk, sizeof chunk, stopped);
        if (got <= 0) {
            outcome = got < 0 ? Outcome::Stopped : Outcome::Done;
            break;
        }
        if (text.size() + static_cast<std::size_t>(got) > kTextBound) {
            outcome = Outcome::Runaway;
            break;
        }
        text.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
    }
    platform::closeHandle(ours);
    const int status = platform::waitProgram(process, outcome != Outcome::Done);
    if (outcome == Outcome::Done && status != 0) {
        // Its blanks made single spaces, as every refusal of the Python converter is told.
        const std::wstring last = words(lastLine(fromUtf8(text)));
        refusal = L"Ghostscript can't read it" + (last.empty() ? L"" : L" (" + last + L")");
        return Outcome::Failed;
    }
    return outcome;
}

// The refusal for a run that did not end well, or empty.
std::wstring refusalOf(Outcome outcome, const std::wstring& refusal) {
    switch (outcome) {
    case Outcome::Done:
        return L"";
    case Outcome::Failed:
        return refusal;
    case Outcome::Runaway:
        return L"not enough memory";
    case Outcome::Stopped:
        break;
    }
    return kStopped;
}

// The last 200 characters of the words of the errors file (Python's ' '.join(text.split())
// [-200:]), read from its end: the end read grows until its words, less the first (which
// may be cut), reach 200 characters, or it is the whole file (or its bound).
std::wstring lastWords(const std::string& path) {
    std::FILE* file = platform::openForReading(path);
    std::uint64_t size = 0;
    if (file == nullptr || !platform::lengthOf(file, size)) {
        if (file != nullptr) {
            std::fclose(file);
        }
        return L"";
    }
    std::wstring told;
    for (std::size_t tail = 1 << 16;; tail *= 2) {
        const std::size_t take = size < tail ? static_cast<std::size_t>(size) : tail;
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(take == 0 ? 1 : take));
        if (bytes == nullptr) {
            break;
        }
        const std::size_t got =
            platform::seekTo(file, size - take) ? std::fread(bytes, 1, take, file) : 0;
        std::wstring text = fromUtf8(bytes, got);
        std::free(bytes);
        const bool whole = take == size;
        if (!whole) {
            std::size_t blank = 0;
            while (blank < text.size() && !isBlank(text[blank])) {
                ++blank;
            }
            text.erase(0, blank);
        }
        told = words(text);
        if (whole || told.size() >= 200 || tail >= kErrorsBound) {
            break;
        }
    }
    std::fclose(file);
    return told.size() > 200 ? told.substr(told.size() - 200) : told;
}

// --- Ghostscript's pages, read from the pipe.

// Makes bytes ready in `buffer`: false at the pipe's end, or when stopped.
bool fill(Rendering& rendering, picture::Stopped stopped, bool& wasStopped) {
    if (rendering.at < rendering.buffer.size()) {
        return true;
    }
    rendering.buffer.resize(1 << 16);
    rendering.at = 0;
    const long got = platform::readSome(rendering.pages, rendering.buffer.data(),
                                        rendering.buffer.size(), stopped);
    rendering.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    wasStopped = got < 0;
    return got > 0;
}

bool nextByte(Rendering& rendering, std::uint8_t& byte, picture::Stopped stopped,
              bool& wasStopped) {
    if (!fill(rendering, stopped, wasStopped)) {
        return false;
    }
    byte = rendering.buffer[rendering.at++];
    return true;
}

// `count` bytes into `into`, what is buffered first; false at the pipe's end or when stopped.
bool readExactly(Rendering& rendering, std::uint8_t* into, std::size_t count,
                 picture::Stopped stopped, bool& wasStopped) {
    while (count > 0) {
        if (rendering.at < rendering.buffer.size()) {
            const std::size_t have = rendering.buffer.size() - rendering.at;
            const std::size_t take = have < count ? have : count;
            std::memcpy(into, rendering.buffer.data() + rendering.at, take);
            rendering.at += take, into += take, count -= take;
            continue;
        }
        const long got = platform::readSome(rendering.pages, into, count, stopped);
        if (got <= 0) {
            wasStopped = got < 0;
            return false;
        }
        into += got, count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool isSpace(std::uint8_t byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r'); // bytes.isspace()
}

// A binary PGM's header: its four fields (the magic, the width, the height, the largest
// value), comments skipped; the one blank after the last field taken. The fields read, 0 at
// the end of the output. A field past its bound is cut there (and so read as no number).
int readHeader(Rendering& rendering, std::string (&fields)[4], picture::Stopped stopped,
               bool& wasStopped) {
    int count = 0;
    std::uint8_t byte = 0;
    while (count < 4) {
        if (!nextByte(rendering, byte, stopped, wasStopped)) {
            return count;
        }
        if (byte == '#') {
            while (byte != '\n' && nextByte(rendering, byte, stopped, wasStopped)) {
            }
            if (wasStopped) {
                return count;
            }
        } else if (!isSpace(byte)) {
            std::string word(1, static_cast<char>(byte));
            while (nextByte(rendering, byte, stopped, wasStopped) && !isSpace(byte)) {
                if (word.size() <= kFieldBound) {
                    word += static_cast<char>(byte);
                }
            }
            if (wasStopped) {
                return count;
            }
            fields[count++] = word;
        }
    }
    return count;
}

// A header field as a whole number (saturated); false for anything else.
bool wholeNumber(const std::string& text, std::uint64_t& value) {
    value = 0;
    if (text.empty() || text.size() > kFieldBound) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value < UINT64_MAX / 10 ? value * 10 + static_cast<unsigned>(c - '0') : UINT64_MAX;
    }
    return true;
}

// The page's grey, a band at a time, into its bits by the grey rule. False with the refusal
// (empty when stopped).
bool readPage(Rendering& rendering, picture::Page& page, std::wstring& reason,
              picture::Stopped stopped) {
    const std::uint32_t width = page.bits.width, height = page.bits.height;
    const std::uint32_t band = picture::bandRows(width, height);
    // Exact in 64 bits; past the address space there is no such band.
    const std::uint64_t bandBytes = std::uint64_t{width} * band;
    auto* samples = static_cast<std::uint8_t*>(
        bandBytes <= SIZE_MAX
            ? std::malloc(bandBytes == 0 ? 1 : static_cast<std::size_t>(bandBytes))
            : nullptr);
    if (samples == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    samples::Layout layout;
    layout.kind = samples::Kind::Grey8;
    bool ok = true;
    for (std::uint32_t top = 0; ok && top < height; top += band) {
        const std::uint32_t rows = height - top < band ? height - top : band;
        bool wasStopped = false;
        ok = readExactly(rendering, samples, std::size_t{width} * rows, stopped, wasStopped);
        if (ok) {
            samples::bandToBits(layout, samples, width, top, rows, page.bits);
        } else if (!wasStopped) {
            reason = kEndedInside;
        }
    }
    std::free(samples);
    return ok;
}

} // namespace

std::wstring openDocument(const std::string& path, facts::Kind kind, std::uint64_t dpi,
                          Document& document, picture::Stopped stopped) {
    document.dpi = dpi;
    document.ghostscript = platform::findGhostscript();
    if (document.ghostscript.empty()) {
        return kMissing;
    }
    std::wstring refusal;
    if (!platform::makeScratch(document.scratch, refusal)) {
        return refusal;
    }
    const std::string source = kind == facts::Kind::PostScript ? "source.ps" : "source.pdf";
    refusal = platform::placeDocument(path, document.scratch + "/" + source);
    if (!refusal.empty()) {
        return refusal;
    }
    std::string text;
    if (kind == facts::Kind::PostScript) {
        document.pdf = "document.pdf";
        refusal = refusalOf(runToEnd(document,
                                     {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                      "-sOutputFile=" + document.pdf, "-f", source},
                                     text, refusal, stopped),
                            refusal);
        if (!refusal.empty()) {
            return refusal;
        }
        text.clear();
    } else {
        document.pdf = source;
    }
    refusal = refusalOf(runToEnd(document,
                                 {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNODISPLAY",
                                  "-dPDFINFO", "-f", document.pdf},
                                 text, refusal, stopped),
                        refusal);
    if (!refusal.empty()) {
        return refusal;
    }
    refusal = pageBoxes(fromUtf8(text), document.boxes);
    if (!refusal.empty()) {
        return refusal;
    }
    for (const Box& box : document.boxes) {
        Big width, height;
        if (!pixelsOf(box.width, dpi, width, refusal) ||
            !pixelsOf(box.height, dpi, height, refusal)) {
            return refusal;
        }
        refusal = sizeRefusal(width, height);
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return L"";
}

void closeDocument(Document& document) {
    if (document.scratch.empty()) {
        return;
    }
    // Links never followed: the document's link goes, never what it names.
    platform::removeFolder(document.scratch);
    document.scratch.clear();
}

std::wstring startRendering(const Document& document, std::uint32_t first, std::uint32_t last,
                            Rendering& rendering) {
    std::string errorsName; // one a run: runs go at once
    platform::Failure failure;
    const platform::Handle errors = platform::makeErrorsFile(document.scratch, errorsName, failure);
    if (errors == platform::kNone) {
        return platform::messageOf(failure) + L" (" + platform::nameOf(errorsName) + L")";
    }
    rendering.errors = errorsName;
    platform::Handle ours = platform::kNone, theirs = platform::kNone;
    if (!platform::makePipe(ours, theirs, failure)) {
        platform::closeHandle(errors);
        return platform::messageOf(failure);
    }
    platform::Handle process = platform::kNone;
    const bool started = platform::startProgram(
        document.ghostscript,
        {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw",
         "-r" + std::to_string(document.dpi), "-dTextAlphaBits=1", "-dGraphicsAlphaBits=1",
         "-dFirstPage=" + std::to_string(first), "-dLastPage=" + std::to_string(last),
         "-sOutputFile=-", "-sstdout=%stderr", "-f", document.pdf},
        document.scratch, theirs, errors, process, failure);
    platform::closeHandle(theirs); // Ghostscript holds its own
    platform::closeHandle(errors);
    if (!started) {
        platform::closeHandle(ours);
        return cannotStart(document, failure);
    }
    rendering.process = process;
    rendering.pages = ours;
    rendering.buffer.clear();
    rendering.at = 0;
    return L"";
}

bool nextPage(Rendering& rendering, const Document& document, picture::Page& page,
              std::wstring& reason, picture::Stopped stopped) {
    reason.clear();
    std::string fields[4];
    bool wasStopped = false;
    const int read = readHeader(rendering, fields, stopped, wasStopped);
    if (wasStopped || read == 0) {
        return false;
    }
    if (read < 4) {
        reason = kEndedInside;
        return false;
    }
    std::uint64_t width = 0, height = 0, largest = 0;
    if (fields[0] != "P5" || !wholeNumber(fields[1], width) || !wholeNumber(fields[2], height) ||
        !wholeNumber(fields[3], largest)) {
        reason = L"Ghostscript's output is not the grey pages asked for";
        return false;
    }
    reason = sizeRefusal(bigOf(width), bigOf(height));
    if (!reason.empty()) {
        return false;
    }
    if (largest != 255) {
        reason = L"Ghostscript gave grey of " + std::to_wstring(largest) + L" levels, not 256";
        return false;
    }
    if (!picture::allocatePage(page, static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height))) {
        reason = L"not enough memory";
        return false;
    }
    page.orientation = 1;
    const std::int32_t perMetre = facts::perMetre(static_cast<double>(document.dpi));
    page.resolution = {perMetre, perMetre};
    if (!readPage(rendering, page, reason, stopped)) {
        picture::freePage(page);
        return false;
    }
    return true;
}

std::wstring finishRendering(Rendering& rendering, bool abandon) {
    if (rendering.pages != platform::kNone) {
        platform::closeHandle(rendering.pages); // what Ghostscript writes past the pages fails
        rendering.pages = platform::kNone;
    }
    rendering.buffer.clear();
    rendering.at = 0;
    if (rendering.process == platform::kNone) {
        return L"";
    }
    const int status = platform::waitProgram(rendering.process, abandon);
    rendering.process = platform::kNone;
    if (status == 0 || abandon) {
        return L"";
    }
    const std::wstring told = lastWords(rendering.errors);
    return L"Ghostscript failed on it" + (told.empty() ? L"" : L" (" + told + L")");
}

} // namespace document
