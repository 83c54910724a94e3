// main.cpp - a first driver, for trying the readers: each picture named converted, its pages
// written beside it as the Python converter names them. (The whole command line, the
// temporaries and the stops come with the full driver.)
#include "facts.h"
#include "picture.h"
#include "rule.h"
#include "source.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t w : wide) {
        const auto c = static_cast<std::uint32_t>(w);
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00); // a byte that was no UTF-8
        } else if (c < 0x80) {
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
    return out;
}

bool never() {
    return false;
}

bool writePage(const std::string& name, const picture::Page& page) {
    std::FILE* out = std::fopen(name.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    std::uint32_t width = 0, height = 0;
    rule::shownSize(page.orientation, page.bits.width, page.bits.height, width, height);
    const bool swapped = page.orientation >= 5 && page.orientation <= 8;
    const std::int32_t x = swapped ? page.resolution.y : page.resolution.x;
    const std::int32_t y = swapped ? page.resolution.x : page.resolution.y;
    const std::size_t stride = static_cast<std::size_t>(rule::bmpRowStride(width));
    std::vector<std::uint8_t> row(rule::kBmpPrefixSize + stride);
    rule::bmpPrefix(width, height, x, y, row.data());
    bool ok = std::fwrite(row.data(), 1, rule::kBmpPrefixSize, out) == rule::kBmpPrefixSize;
    for (std::uint32_t r = height; r > 0 && ok; --r) {
        rule::shownRow(page.bits, page.orientation, r - 1, row.data(), stride);
        ok = std::fwrite(row.data(), 1, stride, out) == stride;
    }
    return std::fclose(out) == 0 && ok;
}

std::string stemOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return path;
    }
    // Python's splitext: leading dots of the name are no extension.
    std::size_t first = slash == std::string::npos ? 0 : slash + 1;
    while (first < dot && path[first] == '.') {
        ++first;
    }
    return first == dot ? path : path.substr(0, dot);
}

int convert(const std::string& path) {
    picture::Picture picture;
    std::wstring reason;
    std::vector<std::string> names;
    bool ok = picture::openPicture(path, picture, reason);
    if (!ok && reason.empty()) {
        reason = L"cannot open it";
    }
    if (ok) {
        const std::string stem = stemOf(path);
        for (std::uint32_t i = 0; i < picture.pages; ++i) {
            names.push_back(picture.pages == 1 ? stem + ".bmp"
                                               : stem + "-" + std::to_string(i + 1) + ".bmp");
        }
        for (std::uint32_t i = 0; ok && i < picture.pages; ++i) {
            picture::Page page;
            ok = picture.reader->decodePage(picture, i, page, reason, never);
            if (ok) {
                std::uint32_t w = 0, h = 0;
                rule::shownSize(page.orientation, page.bits.width, page.bits.height, w, h);
                reason = picture::bmpSizeRefusal(w, h);
                ok = reason.empty() && writePage(names[i], page);
                if (!ok && reason.empty()) {
                    reason = L"cannot write " + std::wstring(names[i].begin(), names[i].end());
                }
            }
            picture::freePage(page);
        }
        picture.reader->close(picture);
    }
    if (!ok) {
        for (const std::string& name : names) {
            std::remove(name.c_str());
        }
        std::fprintf(stderr, "bwtally-tobmp: %s: %s\n", path.c_str(), narrow(reason).c_str());
        return 1;
    }
    for (const std::string& name : names) {
        std::printf("%s\n", name.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        status |= convert(argv[i]);
    }
    return status;
}
