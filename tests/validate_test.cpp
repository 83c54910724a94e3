// The eight checks, each at its boundary, and the order in which they decide.
#include "bitmap/bitmap.h"
#include "bmp_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using testbmp::BmpFields;
using testbmp::monochrome;
using testbmp::with;

// Builds the headers as bytes, decodes them again and returns the verdict's text. No pixels exist
// anywhere: fileLength is just a number handed to the check, so a case can claim a 2 GiB file at
// no cost.
std::string verdict(const BmpFields& fields, std::uint32_t fileLength) {
    const std::vector<std::uint8_t> bytes = testbmp::headerBytes(fields);
    const bitmap::BitmapHeader header = bitmap::decodeHeader(bytes.data());
    // The view is copied into a string within the same expression, so the caller keeps its own
    // text even if the view points into the temporary result.
    return std::string(
        bitmap::validateBitmap(header, bitmap::deriveLayout(header), fileLength).view());
}

// Default-constructed: an accepted image is expected to give no message at all.
const std::string kAccepted;
const std::string kHeaderSize = "taille header autre que 40";
const std::string kNoRowSize = "taille en octets d'une ligne de pixels inconnue";
const std::string kPalette = "contenu palette incorrect";
const std::string kShort = "fichier trop court, il manque des pixels";
const std::string kTwoColours = "la palette doit comporter seulement 2 couleurs, noir et blanc";

// The numbers come as text and stand in the message as written. The entry count is the one the
// layout settled on, not always the header's: 300 claimed entries are reported as 256.
std::string incompatible(const char* entries, const char* bits) {
    return std::string("nb couleurs palette (") + entries + ") et nb bits par pixel (" + bits +
           ") non compatibles";
}
std::string compression(const char* type) {
    // E9 is e acute as a single Latin-1 byte; typed directly in a UTF-8 source it would become two
    // bytes and the comparison would fail. The space after it also matters, since a hex escape
    // swallows every hex digit that follows.
    return std::string("fichier non trait\xE9 car compression datas de type ") + type;
}
// Zero planes give this same message, although its words speak only of too many.
std::string planes(const char* count) {
    return std::string("fichier non trait\xE9 car nb plans (") + count + ") trop grand";
}

struct CheckCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
    // letters, digits or underscores.
    const char* name;
    BmpFields fields;
    // Independent of the fields, so a case can make the file shorter or longer than its headers
    // imply.
    std::uint32_t fileLength;
    std::string expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidateBitmap : public ::testing::TestWithParam<CheckCase> {};

// Runs once per case and compares the whole message, so a case that fails an earlier check than
// intended shows up as a wrong text.
TEST_P(ValidateBitmap, GivesTheFirstFailingCheck) {
    const CheckCase& c = GetParam();
    EXPECT_EQ(verdict(c.fields, c.fileLength), c.expected);
}

// The 62 is 14 + 40 bytes of headers and two palette entries of 4 bytes. Being const, it is copied
// by each case that alters it, so no change leaks into the next case.
const BmpFields kValid8x8 = monochrome(8, 8); // 62 + 8 rows of 4 bytes = 94 bytes

// Cases are grouped by the check that decides, and those at a boundary sit one step past it. Three
// guard against 32-bit wrapping: 2^30 + 1 rows of 4 bytes end at 2^32 + 66, which would wrap to 66
// and seem to fit in 94; offset 0xFFFFFFFC plus one row would wrap to 0; and INT32_MIN rows have
// no positive 32-bit signed counterpart, while their 2^33 bytes would wrap to nothing.
INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateBitmap,
    ::testing::Values(
        CheckCase{"valid", kValid8x8, 94, kAccepted},
        CheckCase{"validLongerFile", kValid8x8, 1000, kAccepted},
        CheckCase{"validTopFirst", monochrome(8, -8), 94, kAccepted},
        CheckCase{"validZeroHeight", monochrome(16, 0), 62, kAccepted},
        CheckCase{"validWithoutBmSignature",
                  with(kValid8x8, [](BmpFields& f) { f.bfType[0] = 'X'; }), 94, kAccepted},
        // 1: the info header size, whatever else is wrong.
        CheckCase{"os2Header", with(kValid8x8, [](BmpFields& f) { f.biSize = 12; }), 94,
                  kHeaderSize},
        CheckCase{"v4Header",
                  with(monochrome(0, 0),
                       [](BmpFields& f) {
                           // Width, height and planes are wrong here too, yet only the header size
                           // may be reported.
                           f.biSize = 108;
                           f.biPlanes = 0;
                       }),
                  54, kHeaderSize},
        CheckCase{"v5Header", with(kValid8x8, [](BmpFields& f) { f.biSize = 124; }), 94,
                  kHeaderSize},
        // 2: no row size, even where bit count and palette disagree.
        CheckCase{"widthZero", monochrome(0, 8), 94, kNoRowSize},
        CheckCase{"widthZero24BitWithPalette",
                  with(monochrome(0, 8), [](BmpFields& f) { f.biBitCount = 24; }), 94, kNoRowSize},
        CheckCase{"noPaletteRoom",
                  with(kValid8x8,
                       [](BmpFields& f) {
                           // With no claimed entries and pixels starting right after the 54 header
                           // bytes, there is no room for even one palette entry, and a 1-bit image
                           // then has no known row size.
                           f.biClrUsed = 0;
                           f.bfOffBits = 54;
                       }),
                  94, kNoRowSize},
        CheckCase{"negativeWidth", monochrome(-8, 0), 62, kNoRowSize},
        CheckCase{"negativeWidthSmall", monochrome(-1, 1), 66, kNoRowSize},
        // 3: a palette with a direct-colour depth.
        CheckCase{"rgb24WithFiveEntries",
                  with(monochrome(1, 1),
                       [](BmpFields& f) {
                           // Five entries need 20 bytes and so end at 74, past the offset of 62.
                           // Check 4 would fail as well, which shows that check 3 comes first.
                           f.biBitCount = 24;
                           f.biClrUsed = 5;
                       }),
                  1000, incompatible("5", "24")},
        CheckCase{"rgb24WithCappedEntries",
                  with(monochrome(1, 1),
                       [](BmpFields& f) {
                           f.biBitCount = 24;
                           f.biClrUsed = 300;
                       }),
                  1000, incompatible("256", "24")},
        // 4: the palette must end before the pixels, measured exactly.
        CheckCase{"paletteGapTooSmall", with(kValid8x8, [](BmpFields& f) { f.bfOffBits = 61; }), 94,
                  kPalette},
        CheckCase{"paletteGapSixBytes", with(kValid8x8, [](BmpFields& f) { f.bfOffBits = 60; }), 94,
                  kPalette},
        CheckCase{"offsetInsideHeaders", with(kValid8x8, [](BmpFields& f) { f.bfOffBits = 0; }), 94,
                  kPalette},
        CheckCase{"offsetJustBeforeInfoHeaderEnd",
                  with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 53; }), 94, kPalette},
        CheckCase{"offsetInsideHeadersNoPaletteClaimed",
                  with(kValid8x8,
                       [](BmpFields& f) {
                           // An offset inside the headers must count as a palette error, unlike
                           // offset 54 in noPaletteRoom, which leaves the row size unknown.
                           f.bfOffBits = 10;
                           f.biClrUsed = 0;
                       }),
                  94, kPalette},
        // 4 before 5: no room for the palette and rows missing too.
        CheckCase{"paletteGapAndRowsBothShort",
                  with(kValid8x8, [](BmpFields& f) { f.bfOffBits = 60; }), 60, kPalette},
        // 5: every pixel row inside the file, the end computed without wrapping.
        CheckCase{"oneByteShort", kValid8x8, 93, kShort},
        CheckCase{"hugeRowCount", monochrome(8, (1 << 30) + 1), 94, kShort},
        CheckCase{"offsetNearTop",
                  with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 0xFFFFFFFCu; }), 94,
                  kShort},
        CheckCase{"twoPow31Rows", monochrome(8, INT32_MIN), 0x7FFFFFFFu, kShort},
        CheckCase{"zeroHeightOffsetPastEnd", monochrome(16, 0), 61, kShort},
        // 6: compressions other than RLE8.
        CheckCase{"rle4",
                  with(monochrome(8, 8),
                       [](BmpFields& f) {
                           // Rows of 4 bytes would need 94 bytes and the file claims 54, yet the
                           // compression is what gets reported: the length check doesn't apply to
                           // compressed pixels.
                           f.biBitCount = 4;
                           f.biCompression = 2;
                       }),
                  54, compression("2")},
        CheckCase{"compressionMax",
                  with(kValid8x8, [](BmpFields& f) { f.biCompression = 0xFFFFFFFFu; }), 94,
                  compression("4294967295")},
        CheckCase{"rle8On1Bit", with(kValid8x8, [](BmpFields& f) { f.biCompression = 1; }), 94,
                  compression("1")},
        // 7: planes.
        CheckCase{"zeroPlanes", with(kValid8x8, [](BmpFields& f) { f.biPlanes = 0; }), 94,
                  planes("0")},
        CheckCase{"manyPlanes", with(kValid8x8, [](BmpFields& f) { f.biPlanes = 30000; }), 94,
                  planes("30000")},
        // 8: one bit per pixel and exactly two entries.
        CheckCase{"rle8ShortFileSkipsLengthCheck",
                  with(monochrome(8, 8),
                       [](BmpFields& f) {
                           // RLE8 at 8 bits passes the compression check, and 62 bytes hold no
                           // pixels at all, so the verdict can only come from the last check.
                           f.biBitCount = 8;
                           f.biCompression = 1;
                           f.biClrUsed = 2;
                       }),
                  62, kTwoColours},
        CheckCase{"pal8",
                  with(monochrome(4, 1),
                       [](BmpFields& f) {
                           // With no count claimed, the gap before the pixels gives it: 1024 / 4 =
                           // 256 entries. One row of 4 bytes then ends exactly at 1082.
                           f.biBitCount = 8;
                           f.biClrUsed = 0;
                           f.bfOffBits = 54 + 1024;
                       }),
                  1082, kTwoColours},
        CheckCase{"rgb32NoPalette",
                  with(monochrome(1, 1),
                       [](BmpFields& f) {
                           f.biBitCount = 32;
                           f.biClrUsed = 0;
                           f.bfOffBits = 54;
                       }),
                  58, kTwoColours},
        CheckCase{"rgb24NoPalette",
                  with(monochrome(1, 1),
                       [](BmpFields& f) {
                           // One pixel takes 3 bytes, padded to 4, so 54 + 4 = 58 passes the
                           // length check.
                           f.biBitCount = 24;
                           f.biClrUsed = 0;
                           f.bfOffBits = 54;
                       }),
                  58, kTwoColours},
        CheckCase{"oneBitThreeEntries",
                  with(kValid8x8,
                       [](BmpFields& f) {
                           // Three entries end at 54 + 12 = 66 and the rows at 66 + 32 = 98, so
                           // nothing before the last check can fail.
                           f.biClrUsed = 3;
                           f.bfOffBits = 66;
                       }),
                  98, kTwoColours},
        CheckCase{"oneBitOneEntry",
                  with(kValid8x8,
                       [](BmpFields& f) {
                           // The count again comes from the gap: 58 - 54 = 4 bytes, one entry.
                           f.biClrUsed = 0;
                           f.bfOffBits = 58;
                       }),
                  90, kTwoColours},
        CheckCase{"fourBitTwoEntries", with(kValid8x8, [](BmpFields& f) { f.biBitCount = 4; }), 94,
                  kTwoColours}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Each image below fails every check from a given one on, so the verdict shows that the
// earliest failing check decides.
TEST(ValidateBitmap, EarliestFailingCheckWins) {
    // Starts with all eight checks failing. The steps below repair the fields in the order of the
    // checks, so each verdict moves on to the next one; reordering them would change the expected
    // texts.
    BmpFields f = with(monochrome(0, 8), [](BmpFields& g) {
        g.biSize = 12;
        g.biBitCount = 24;
        g.biClrUsed = 5;
        g.bfOffBits = 0;
        g.biCompression = 7;
        g.biPlanes = 3;
    });
    EXPECT_EQ(verdict(f, 54), kHeaderSize);
    f.biSize = 40;
    EXPECT_EQ(verdict(f, 54), kNoRowSize);
    // The row size is now known, which lets the 24 bits with five entries come to light.
    f.biWidth = 8;
    EXPECT_EQ(verdict(f, 54), incompatible("5", "24"));
    f.biBitCount = 1;
    EXPECT_EQ(verdict(f, 54), kPalette);
    f.bfOffBits = 1000;
    // Cleared for this step only, because the length check is skipped for compressed pixels.
    f.biCompression = 0;
    EXPECT_EQ(verdict(f, 54), kShort);
    // The file is still too short at 54 bytes, but with a compression set that no longer counts.
    f.biCompression = 7;
    EXPECT_EQ(verdict(f, 54), compression("7"));
    f.biCompression = 0;
    // One row set of 32 bytes after offset 1000 ends at 1032, so a length of 2000 gets past check
    // 5.
    EXPECT_EQ(verdict(f, 2000), planes("3"));
    f.biPlanes = 1;
    EXPECT_EQ(verdict(f, 2000), kTwoColours);
    // The palette now ends at 62 while the pixels start at 1000: a gap between them is accepted.
    f.biClrUsed = 2;
    EXPECT_EQ(verdict(f, 2000), kAccepted);
}

} // namespace
