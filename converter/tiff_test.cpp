// The TIFF reader on what the comparison with the Python converter can't check: the sample
// kinds Pillow reads none of, converted by the format's own definition (16-bit and 64-bit
// floats, 16-bit CMYK, 16-bit associated alpha), both byte orders, and the refusals in
// Pillow's words. Each picture is written here, field by field.
#include "picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One IFD entry: its tag, its type (3 SHORT, 4 LONG) and its values.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint32_t> values;
    std::uint32_t offset = 0; // the values' offset as given (their bytes not written), or 0
};

struct Writer {
    bool big = false;
    std::vector<std::uint8_t> bytes;

    void u16(std::uint32_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        bytes.push_back(big ? b[1] : b[0]);
        bytes.push_back(big ? b[0] : b[1]);
    }
    void u32(std::uint32_t v) {
        if (big) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    }
    void at(std::size_t offset, std::uint32_t v) {
        std::vector<std::uint8_t> keep;
        keep.swap(bytes);
        u32(v);
        std::memcpy(keep.data() + offset, bytes.data(), 4);
        bytes.swap(keep);
    }
};

// A page: its size, its samples as stored, and its entries besides the strip's.
struct TiffPage {
    std::uint32_t width, height;
    std::vector<std::uint8_t> data; // one strip, as stored
    std::vector<Entry> entries;     // sorted by tag, StripOffsets (273) given as 0
    bool stripLast = false;         // the strip after the IFD, at the file's end
};

// The file: the header, then each page's strip, its values that take more than 4 bytes,
// and its IFD; StripOffsets pointed at the strip.
std::vector<std::uint8_t> tiffOf(bool big, const std::vector<TiffPage>& pages) {
    Writer w;
    w.big = big;
    for (char c : std::string(big ? "MM" : "II")) {
        w.bytes.push_back(static_cast<std::uint8_t>(c));
    }
    w.u16(42);
    std::size_t link = w.bytes.size();
    w.u32(0);
    for (const TiffPage& page : pages) {
        std::uint32_t strip = static_cast<std::uint32_t>(w.bytes.size());
        if (!page.stripLast) {
            w.bytes.insert(w.bytes.end(), page.data.begin(), page.data.end());
        }
        std::size_t stripField = 0;
        std::vector<std::uint32_t> where;
        for (const Entry& e : page.entries) {
            const std::size_t size = (e.type == 3 ? 2 : 4) * e.values.size();
            where.push_back(static_cast<std::uint32_t>(w.bytes.size()));
            for (std::size_t i = 0; size > 4 && e.offset == 0 && i < e.values.size(); ++i) {
                e.type == 3 ? w.u16(e.values[i]) : w.u32(e.values[i]);
            }
        }
        w.at(link, static_cast<std::uint32_t>(w.bytes.size()));
        w.u16(static_cast<std::uint32_t>(page.entries.size()));
        for (std::size_t k = 0; k < page.entries.size(); ++k) {
            const Entry& e = page.entries[k];
            w.u16(e.tag);
            w.u16(e.type);
            w.u32(static_cast<std::uint32_t>(e.values.size()));
            const std::size_t size = (e.type == 3 ? 2 : 4) * e.values.size();
            if (e.tag == 273) {
                stripField = w.bytes.size();
            }
            if (size > 4) {
                w.u32(e.offset != 0 ? e.offset : where[k]);
            } else if (e.type == 3) {
                w.u16(e.tag == 273 ? strip : e.values[0]);
                w.u16(e.values.size() > 1 ? e.values[1] : 0);
            } else {
                w.u32(e.tag == 273 ? strip : e.values[0]);
            }
        }
        link = w.bytes.size();
        w.u32(0);
        if (page.stripLast) {
            strip = static_cast<std::uint32_t>(w.bytes.size());
            w.bytes.insert(w.bytes.end(), page.data.begin(), page.data.end());
            w.at(stripField, strip);
        }
    }
    return w.bytes;
}

// A one-strip uncompressed page of `spp` samples of `bits` bits.
TiffPage pageOf(std::uint32_t width, std::uint32_t height, std::uint32_t bits, std::uint32_t spp,
                std::uint32_t photometric, std::uint32_t format, std::vector<std::uint8_t> data,
                std::vector<std::uint32_t> extras = {}) {
    TiffPage page{width, height, std::move(data), {}};
    auto& e = page.entries;
    e.push_back({256, 4, {width}});
    e.push_back({257, 4, {height}});
    e.push_back({258, 3, std::vector<std::uint32_t>(spp, bits)});
    e.push_back({259, 3, {1}});
    e.push_back({262, 3, {photometric}});
    e.push_back({273, 4, {0}});
    e.push_back({277, 3, {spp}});
    e.push_back({278, 4, {height}});
    e.push_back({279, 4, {static_cast<std::uint32_t>(page.data.size())}});
    if (!extras.empty()) {
        e.push_back({338, 3, extras});
    }
    e.push_back({339, 3, std::vector<std::uint32_t>(spp, format)});
    return page;
}

// Samples of 16, 32 or 64 bits in the file's order.
template <typename T> std::vector<std::uint8_t> stored(bool big, std::initializer_list<T> values) {
    std::vector<std::uint8_t> out;
    for (T v : values) {
        // The value's bits as an integer of its width (a double's by its bits), written
        // least significant byte first or most, whatever this machine's own order.
        std::uint64_t bits = 0;
        if constexpr (sizeof(T) == 8) {
            std::memcpy(&bits, &v, 8);
        } else {
            bits = v;
        }
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            out.push_back(static_cast<std::uint8_t>(bits >> (8 * (big ? sizeof(T) - 1 - i : i))));
        }
    }
    return out;
}

struct Result {
    std::string reason;              // the refusal, or empty
    std::vector<std::string> whites; // each page's first row: '1' white, '0' black
};

bool never() {
    return false;
}

Result convert(const std::vector<std::uint8_t>& file) {
    char path[] = "/tmp/tiff_testXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    Result result;
    picture::Picture picture;
    picture.path = path;
    picture.kind = facts::Kind::Tiff;
    std::wstring reason;
    if (picture::openTiff(picture, reason)) {
        for (std::uint32_t i = 0; i < picture.pages && reason.empty(); ++i) {
            picture::Page page;
            if (picture.reader->decodePage(picture, i, page, reason, never)) {
                std::string row;
                for (std::uint32_t x = 0; x < page.bits.width; ++x) {
                    row += (page.bits.bits[x / 8] >> (7 - x % 8) & 1) != 0 ? '1' : '0';
                }
                result.whites.push_back(row);
            }
            picture::freePage(page);
        }
        picture.reader->close(picture);
    }
    std::remove(path);
    result.reason.assign(reason.begin(), reason.end());
    return result;
}

std::uint16_t half(float f) {
    // The halves used here: 0, 0.5, 1, 2 ** -2 steps; NaN; infinity.
    if (std::isnan(f)) {
        return 0x7E00;
    }
    if (std::isinf(f)) {
        return f > 0 ? 0x7C00 : 0xFC00;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000;
    if ((bits & 0x7FFFFFFF) == 0) {
        return static_cast<std::uint16_t>(sign);
    }
    const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3FF));
}

TEST(TiffReader, ConvertsWhatPillowReadsNoneOfByTheFormatsDefinition) {
    struct Case {
        const char* what;
        bool big;
        TiffPage page;
        const char* whites;
    };
    // Half floats: black below one half (0.4998 is the half below it), NaN and infinity white.
    const std::uint16_t below = 0x37FF; // 0.49976
    const Case cases[] = {
        {"half floats", false,
         pageOf(6, 1, 16, 1, 1, 3,
                stored<std::uint16_t>(
                    false, {half(0), below, half(0.5f), half(NAN), half(-1), half(INFINITY)})),
         "001101"},
        {"half floats, big-endian", true,
         pageOf(3, 1, 16, 1, 1, 3, stored<std::uint16_t>(true, {half(1), below, half(0.5f)})),
         "101"},
        {"64-bit floats, big-endian", true,
         pageOf(4, 1, 64, 1, 1, 3, stored<double>(true, {0.5, 0.49999999999, NAN, -0.0})), "1010"},
        // 16-bit CMYK: R = (65535 - C)(65535 - K) / 65535, rounded; K 32768 makes a grey
        // of 32767, black; K 32767 a grey of 32768, white.
        {"16-bit CMYK", false,
         pageOf(5, 1, 16, 4, 5, 1,
                stored<std::uint16_t>(false, {0, 0,     0, 0, 0, 0,     0,     65535, 0, 0,
                                              0, 32768, 0, 0, 0, 32767, 65535, 65535, 0, 0})),
         "10010"},
        // 16-bit associated alpha over white: each colour plus 65535 - a.
        {"16-bit associated alpha", true,
         pageOf(4, 1, 16, 4, 2, 1,
                stored<std::uint16_t>(true,
                                      {0, 0, 0, 0, 0, 0, 0, 65535, 0, 0, 0, 32768, 0, 0, 0, 32767}),
                {1}),
         "1001"},
        // White is zero: 1-bit and 8-bit inverted as Pillow reads them, 16-bit too.
        {"1-bit white is zero", false, pageOf(4, 1, 1, 1, 0, 1, {0x50}), "1010"},
        {"8-bit white is zero", false, pageOf(3, 1, 8, 1, 0, 1, {0, 127, 128}), "110"},
        {"16-bit white is zero", false,
         pageOf(3, 1, 16, 1, 0, 1, stored<std::uint16_t>(false, {0, 32767, 32768})), "110"},
        {"16-bit grey, big-endian", true,
         pageOf(3, 1, 16, 1, 1, 1, stored<std::uint16_t>(true, {32767, 32768, 65535})), "011"},
        {"32-bit unsigned grey", false,
         pageOf(3, 1, 32, 1, 1, 1, stored<std::uint32_t>(false, {0x7FFFFFFF, 0x80000000, 1})),
         "010"},
    };
    for (const Case& c : cases) {
        const Result result = convert(tiffOf(c.big, {c.page}));
        EXPECT_EQ(result.reason, "") << c.what;
        ASSERT_EQ(result.whites.size(), 1u) << c.what;
        EXPECT_EQ(result.whites[0], c.whites) << c.what;
    }
}

TEST(TiffReader, RefusesInPillowsWords) {
    struct Case {
        const char* what;
        std::vector<TiffPage> pages;
        const char* reason;
    };
    TiffPage pastItsEnd = pageOf(1, 1, 8, 1, 1, 1, {0});
    TiffPage cutShort = pageOf(10, 10, 8, 1, 0, 1, std::vector<std::uint8_t>(3));
    cutShort.stripLast = true;
    // PageName (285), 100 bytes at an offset past the file's end.
    pastItsEnd.entries.insert(pastItsEnd.entries.begin() + 9,
                              Entry{285, 4, std::vector<std::uint32_t>(25), 0xFFFFFF00u});
    const Case cases[] = {
        {"signed 8-bit: no mode of Pillow's",
         {pageOf(2, 1, 8, 1, 1, 2, {0, 0})},
         "not a picture that Pillow can read"},
        {"signed 8-bit on a later page",
         {pageOf(1, 1, 8, 1, 1, 1, {0}), pageOf(2, 1, 8, 1, 1, 2, {0, 0})},
         "unknown pixel mode"},
        {"signed 16-bit",
         {pageOf(1, 1, 16, 1, 1, 2, {0, 0})},
         "signed 16-bit integer samples, whose black and white are not defined"},
        {"5-bit grey",
         {pageOf(8, 1, 5, 1, 1, 1, {0, 0, 0, 0, 0})},
         "not a picture that Pillow can read"},
        {"7 samples a pixel",
         {pageOf(1, 1, 8, 7, 2, 1, std::vector<std::uint8_t>(7))},
         "not a picture that Pillow can read"},
        {"a value past the file's end, on a page before the last",
         {pastItsEnd, pageOf(1, 1, 8, 1, 1, 1, {0})},
         "Pillow finds 1 of its 2 pages (a damaged TIFF?)"},
        // Pillow's raw reader takes rows of 10 bytes from the strip to the file's end.
        {"rows past the file's end", {cutShort}, "image file is truncated (3 bytes not processed)"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> file = tiffOf(false, c.pages);
        EXPECT_EQ(convert(file).reason, c.reason) << c.what;
    }
}

} // namespace
