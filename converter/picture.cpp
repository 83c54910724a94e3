// What every format's reader shares: the page's bits, and the refusals they all give.
#include "picture.h"

#include "source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace picture {
namespace {

// Netpbm's P1 to P6, which the readers of the fields don't tell.
bool isPnm(source::File& file) {
    std::uint8_t head[2];
    return source::readAt(file, 0, head, 2) && head[0] == 'P' && head[1] >= '1' && head[1] <= '6';
}

bool startsWith(const std::uint8_t* head, std::size_t size, const char* magic) {
    const std::size_t length = std::strlen(magic);
    return size >= length && std::memcmp(head, magic, length) == 0;
}

// A TGA has no signature: its header's fields as Pillow's reader takes them (a colour map
// of none or one, an image type it decodes, a depth it knows, a size).
bool looksLikeTga(const std::uint8_t* head, std::size_t size) {
    if (size < 18) {
        return false;
    }
    const std::uint8_t mapType = head[1], imageType = head[2], depth = head[16];
    const bool knownType = imageType == 1 || imageType == 2 || imageType == 3 || imageType == 9 ||
                           imageType == 10 || imageType == 11;
    const bool knownDepth = depth == 1 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
    const unsigned width = head[12] | head[13] << 8, height = head[14] | head[15] << 8;
    return mapType <= 1 && knownType && knownDepth && width > 0 && height > 0;
}

// The kinds Pillow reads that this program does not, by their signatures: their name for
// the refusal, or null for a file of no kind known here.
const wchar_t* rarerKindOf(source::File& file) {
    std::uint8_t head[32] = {};
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 32));
    if (!source::readAt(file, 0, head, size)) {
        return nullptr;
    }
    struct Signature {
        const char* magic;
        const wchar_t* name;
    };
    static const Signature kSignatures[] = {
        {"8BPS", L"PSD"},     {"DDS ", L"DDS"},
        {"icns", L"ICNS"},    {"\x59\xA6\x6A\x95", L"Sun raster"},
        {"\x01\xDA", L"SGI"}, {"/* XPM */", L"XPM"},
        {"#define", L"XBM"},  {"BLP1", L"BLP"},
        {"BLP2", L"BLP"},     {"\xB1\x68\xDE\x3A", L"DCX"},
        {"qoif", L"QOI"},     {"SIMPLE  =", L"FITS"},
    };
    for (const Signature& signature : kSignatures) {
        if (startsWith(head, size, signature.magic)) {
            return signature.name;
        }
    }
    // PCX: its manufacturer byte 10, a version Pillow knows, RLE or none, and a depth.
    if (size >= 4 && head[0] == 10 && head[1] <= 5 && head[1] != 1 && head[2] <= 1 &&
        (head[3] == 1 || head[3] == 2 || head[3] == 4 || head[3] == 8)) {
        return L"PCX";
    }
    if (looksLikeTga(head, size)) {
        return L"TGA";
    }
    return nullptr;
}

// The refusal of a kind Pillow reads and this program does not: a way to convert it.
std::wstring rarerKindRefusal(const wchar_t* name) {
    return std::wstring(L"a picture of a kind bwtally-tobmp does not read (") + name +
           L"): convert it to PNG first, with ImageMagick say: magick PICTURE OUT.png";
}

} // namespace

bool openPicture(const std::string& path, Picture& picture, std::wstring& reason) {
    reason.clear();
    source::File file;
    if (!source::open(path, file)) {
        return false;
    }
    picture.path = path;
    picture.kind = facts::kindOf(source::byteSource(file));
    const bool pnm = picture.kind == facts::Kind::Unknown && isPnm(file);
    const wchar_t* rarer =
        picture.kind == facts::Kind::Unknown && !pnm ? rarerKindOf(file) : nullptr;
    source::close(file);
    switch (picture.kind) {
    case facts::Kind::Png:
        return openPng(picture, reason);
    case facts::Kind::Jpeg:
        return openJpeg(picture, reason);
    case facts::Kind::Tiff:
        return openTiff(picture, reason);
    case facts::Kind::WebP:
        return openWebp(picture, reason);
    case facts::Kind::Gif:
        return openGif(picture, reason);
    case facts::Kind::Bmp:
        return openBmp(picture, reason);
    case facts::Kind::Ico:
        return openIco(picture, reason);
    case facts::Kind::Pdf:
    case facts::Kind::PostScript:
        return false; // rendered through Ghostscript by the caller
    default:
        if (pnm) {
            return openPnm(picture, reason);
        }
        reason = rarer != nullptr ? rarerKindRefusal(rarer) : L"not a picture that Pillow can read";
        return false;
    }
}

bool allocatePage(Page& page, std::uint32_t width, std::uint32_t height) {
    page.bits.width = width;
    page.bits.height = height;
    page.bits.stride = (std::size_t{width} + 7) / 8;
    // Exact in 64 bits; past the address space (a 32-bit process) there is no such block.
    const std::uint64_t bytes = (std::uint64_t{width} + 7) / 8 * height;
    page.bits.bits = static_cast<std::uint8_t*>(
        bytes <= SIZE_MAX ? std::calloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes), 1)
                          : nullptr);
    return page.bits.bits != nullptr;
}

void freePage(Page& page) {
    std::free(page.bits.bits);
    page.bits.bits = nullptr;
}

std::wstring memoryRefusal(std::uint32_t width, std::uint32_t height) {
    return L"not enough memory to decode a page of " + std::to_wstring(width) + L" x " +
           std::to_wstring(height) + L" pixels (" + std::to_wstring(std::uint64_t{width} * height) +
           L" pixels)";
}

std::wstring bmpSizeRefusal(std::uint32_t shownWidth, std::uint32_t shownHeight) {
    // The file's size first, in the Python converter's words, which it refuses too.
    const std::uint64_t size = rule::bmpFileSize(shownWidth, shownHeight);
    if (size >= rule::kBmpSizeLimit) {
        return L"a page of " + std::to_wstring(shownWidth) + L" x " + std::to_wstring(shownHeight) +
               L" pixels makes a BMP of " + std::to_wstring(size) +
               L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
    }
    // biWidth and biHeight are signed 32-bit fields: a side past 2^31 - 1 would be written
    // as a negative number, which bwtally refuses. A 1-bit page 3,000,000,000 pixels wide
    // and one high fits under 2 GiB, so the file's size alone does not catch it.
    constexpr std::uint32_t kLongestSide = 0x7FFFFFFF;
    if (shownWidth > kLongestSide || shownHeight > kLongestSide) {
        return L"a page of " + std::to_wstring(shownWidth) + L" x " + std::to_wstring(shownHeight) +
               L" pixels, and a BMP that bwtally counts is at most 2147483647 pixels a side";
    }
    return L"";
}

std::uint32_t bandRows(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kBandPixels = 1u << 16; // a band stays in the second-level cache
    std::uint32_t rows = width == 0 ? 1 : kBandPixels / width;
    rows = rows == 0 ? 1 : rows;
    return height != 0 && rows > height ? height : rows;
}

std::wstring widen(const char* text) {
    std::wstring wide;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*c)); // libraries speak ASCII
    }
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'.' || wide.back() == L' ')) {
        wide.pop_back();
    }
    return wide;
}

} // namespace picture
