// The JPEG reader: Pillow's walk over the markers (what is no picture to it, in its
// words), CMYK as Pillow holds it (inverted: stored 255 is no ink), a file cut short
// refused in Pillow's words, and a progressive file claiming more than its bytes can hold.
// Each file is a small JPEG written by libjpeg in the test, with segments put before it
// by a writer of markers, so that each case shows the bytes it is about.
#include "picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A JPEG of `width` x `height` from libjpeg: `components` 1 (grey), 3 (RGB) or 4 (CMYK,
// stored as given, with libjpeg's Adobe marker); the left half of each row `left`, the
// right half `right` (every sample).
Bytes jpegOf(int components, std::uint32_t width, std::uint32_t height, std::uint8_t left,
             std::uint8_t right, bool progressive = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    if (progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * components);
    for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = i / components < width / 2 ? left : right;
    }
    while (cinfo.next_scanline < height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// `bytes` with `more` after them (a loop: GCC 12 warns of bounds in vector::insert here).
Bytes joined(Bytes bytes, const Bytes& more) {
    for (std::uint8_t byte : more) {
        bytes.push_back(byte);
    }
    return bytes;
}

// A segment: FF, the marker, a length counting itself, the body.
Bytes segment(std::uint8_t marker, const std::string& body) {
    const std::size_t length = body.size() + 2;
    Bytes bytes = {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length)};
    for (char c : body) {
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

// `jpeg` with `inserted` put after its SOI.
Bytes withAfterSoi(const Bytes& jpeg, const Bytes& inserted) {
    return joined(joined(Bytes{jpeg[0], jpeg[1]}, inserted), Bytes(jpeg.begin() + 2, jpeg.end()));
}

// The first SOF0's offset (its FF).
std::size_t sofAt(const Bytes& jpeg) {
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            return i;
        }
    }
    return 0;
}

Bytes patched(Bytes jpeg, std::size_t at, std::initializer_list<std::uint8_t> values) {
    for (std::uint8_t value : values) {
        jpeg[at++] = value;
    }
    return jpeg;
}

// The outcome of a file: its refusal (open's or the page's), or "" and the page's first
// row as '1' white, '0' black.
struct Outcome {
    std::wstring reason;
    std::string row;
};

Outcome convert(const Bytes& bytes) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("jpeg_test_" +
          std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".jpg"))
            .string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    Outcome outcome;
    picture::Picture picture;
    if (picture::openPicture(path, picture, outcome.reason)) {
        picture::Page page;
        if (picture.reader->decodePage(picture, 0, page, outcome.reason, [] { return false; })) {
            for (std::uint32_t x = 0; x < page.bits.width; ++x) {
                outcome.row += (page.bits.bits[x / 8] >> (7 - x % 8) & 1) != 0 ? '1' : '0';
            }
        }
        picture::freePage(page);
        picture.reader->close(picture);
    }
    std::filesystem::remove(path);
    return outcome;
}

const std::wstring kNoPicture = L"not a picture that Pillow can read";

TEST(Jpeg, PillowsWalkOverTheMarkersDecidesWhatIsAPicture) {
    const Bytes grey = jpegOf(1, 16, 8, 0, 255);
    const std::size_t sof = sofAt(grey);
    const std::string exifHead("Exif\0\0MM\0*\0\0\0\x08", 14);
    // An IFD of 2 entries: ResolutionUnit (SHORT 2), XResolution (ASCII "5"), no next IFD.
    const std::string oneDigit = exifHead + std::string("\0\x02\x01\x28\0\x03\0\0\0\x01\0\x02\0\0"
                                                        "\x01\x1a\0\x02\0\0\0\x01\x35\0\0\0"
                                                        "\0\0\0\0",
                                                        30);
    const struct {
        const char* what;
        Bytes bytes;
        std::wstring reason;
    } cases[] = {
        {"a plain grey JPEG", grey, L""},
        {"12-bit samples: Pillow cannot handle them", patched(grey, sof + 4, {12}), kNoPicture},
        {"no rows", patched(grey, sof + 5, {0, 0}), kNoPicture},
        {"a segment cut short", Bytes(grey.begin(), grey.begin() + sof + 6),
         L"Truncated File Read"},
        {"FF 01: no marker Pillow knows", withAfterSoi(grey, {0xFF, 0x01}), kNoPicture},
        {"junk and fill bytes between segments", withAfterSoi(grey, {0xFF, 0xFF, 0x00}), L""},
        {"an ICC chunk with no sequence number",
         withAfterSoi(grey, segment(0xE2, std::string("ICC_PROFILE\0", 12))), kNoPicture},
        {"a JFIF segment too short for its version", withAfterSoi(grey, segment(0xE0, "JFIF")),
         kNoPicture},
        {"an EXIF XResolution of one digit, which Pillow indexes past",
         withAfterSoi(grey, segment(0xE1, oneDigit)), kNoPicture},
        {"the same after JFIF dots per inch: never read",
         withAfterSoi(grey,
                      joined(segment(0xE0, std::string("JFIF\0\x01\x02\x01\0\x48\0\x48\0\0", 14)),
                             segment(0xE1, oneDigit))),
         L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.bytes).reason, c.reason) << c.what;
    }
}

TEST(Jpeg, CmykIsInvertedAsPillowHoldsIt) {
    // Stored 0 is full ink (black), stored 255 no ink (white): Adobe's convention, which
    // Pillow assumes of every 4-component JPEG.
    const Outcome cmyk = convert(jpegOf(4, 16, 8, 0, 255));
    EXPECT_EQ(cmyk.reason, L"");
    EXPECT_EQ(cmyk.row, "0000000011111111");
    const Outcome grey = convert(jpegOf(1, 16, 8, 0, 255));
    EXPECT_EQ(grey.row, "0000000011111111");
    const Outcome rgb = convert(jpegOf(3, 16, 8, 255, 0));
    EXPECT_EQ(rgb.row, "1111111100000000");
}

TEST(Jpeg, AFileCutShortIsRefusedAsPillowRefusesIt) {
    const Bytes whole = jpegOf(3, 256, 256, 0, 255);
    for (const std::size_t cut : {whole.size() / 2, whole.size() - 40}) {
        const std::wstring reason = convert(Bytes(whole.begin(), whole.begin() + cut)).reason;
        EXPECT_EQ(reason.rfind(L"image file is truncated (", 0), 0u) << cut;
        EXPECT_EQ(reason.substr(reason.size() - 21), L" bytes not processed)") << cut;
    }
}

TEST(Jpeg, AProgressiveFileClaimingMoreThanItsBytesHoldIsRefused) {
    // 60000 x 60000 pixels of coefficients (GBs) from a few thousand bytes.
    const Bytes small = jpegOf(3, 64, 64, 0, 255, true);
    const Bytes huge = patched(small, sofAt(small) + 5, {0xEA, 0x60, 0xEA, 0x60});
    EXPECT_EQ(convert(huge).reason, picture::memoryRefusal(60000, 60000));
}

} // namespace
