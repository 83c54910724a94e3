// The built program end to end: arguments, loading, refusals and reports.
#include "tool_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using testbmp::BmpFields;
using testbmp::bmpFile;
using testbmp::monochrome;
using testbmp::with;

const std::string kUsage = "\nSyntaxe: bwtally fic.bmp\n";
const std::string kOpenRead = errorText("openread");

std::string report(const std::string& name, const std::string& summary) {
    return "\n" + name + "\nImage " + summary + "\n";
}

// A test name from a case's file name.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return testNameOf(info.param.name);
}

// ---- the command line -------------------------------------------------------------------

class CommandLine : public ToolTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CommandLine, RefusedWithTheUsageText) {
    write("a.bmp", bmpFile(monochrome(8, 1), {0, 0, 0, 0}));
    write("b.bmp", bmpFile(monochrome(8, 1), {0, 0, 0, 0}));
    const testrun::RunResult result = run(GetParam());
    EXPECT_EQ(result.out, platformText(kUsage));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    AnyOther, CommandLine,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"a.bmp", "b.bmp"},
                      std::vector<std::string>{""}, std::vector<std::string>{"bmp"},
                      std::vector<std::string>{"a.bm"}, std::vector<std::string>{"a.bmpx"},
                      std::vector<std::string>{"a.bmp "}, std::vector<std::string>{"a.bmp.txt"},
                      // 5,000 characters: no room for the zero
                      std::vector<std::string>{std::string(4996, 'n') + ".bmp"}));

TEST_F(ToolTest, LongestWorkingNamePassesTheUsageTest) {
    // 4,999 characters fit; no file system takes such a name, so the open fails.
    expectRun(std::string(4995, 'n') + ".bmp", kOpenRead, 1);
}

TEST_F(ToolTest, ExtensionMatchesInAnyCaseAndOpensTheLowercasedName) {
    write("photo.bmp", bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    write("x.bmp", bmpFile(monochrome(8, 1), {0xFF, 0, 0, 0}));
    expectRun("PHOTO.BMP", report("PHOTO.BMP", "8x1, soit 8 pixels, 4 noir, 4 blanc, total 8"), 0);
    expectRun("x.BmP", report("x.BmP", "8x1, soit 8 pixels, 0 noir, 8 blanc, total 8"), 0);
    // The first and last letters of the alphabet too.
    write("zebra.bmp", bmpFile(monochrome(8, 1), {0x80, 0, 0, 0}));
    expectRun("ZEBRA.BMP", report("ZEBRA.BMP", "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"), 0);
}

#ifndef _WIN32
// Only where file names tell case apart can the two names be two files.
TEST_F(ToolTest, NameAsTypedIsOpenedBeforeTheLowercasedOne) {
    write("Scan.bmp", bmpFile(monochrome(8, 1), {0xFF, 0, 0, 0}));
    write("scan.bmp", bmpFile(monochrome(8, 1), {0x00, 0, 0, 0}));
    expectRun("Scan.bmp", report("Scan.bmp", "8x1, soit 8 pixels, 0 noir, 8 blanc, total 8"), 0);
}

TEST_F(ToolTest, OnlyAsciiLettersAreLowercased) {
    // Bytes from 0x80 up stay as they are: \xC9 (an ISO 8859-1 capital E acute) included.
    write("\xC9"
          "cole.bmp",
          bmpFile(monochrome(8, 1), {0x01, 0, 0, 0}));
    expectRun("\xC9"
              "COLE.BMP",
              report("\xC9"
                     "COLE.BMP",
                     "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"),
              0);
    expectRun("\xE9"
              "COLE.BMP",
              kOpenRead, 1);
    // The bytes either side of A..Z, and '_' and '`' beyond, stay too.
    write("@[_`q.bmp", bmpFile(monochrome(8, 1), {0x03, 0, 0, 0}));
    expectRun("@[_`Q.BMP", report("@[_`Q.BMP", "8x1, soit 8 pixels, 6 noir, 2 blanc, total 8"), 0);
}
#endif

#ifdef _WIN32
// What a narrow argument vector would hold for the UTF-8 `name`: the ANSI code page's
// bytes, with its look-alike or "?" for each character the page lacks.
std::string ansiName(const std::string& name) {
    const std::wstring wide = std::filesystem::path(std::u8string(name.begin(), name.end()));
    char bytes[512];
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, bytes, sizeof bytes, nullptr, nullptr);
    return std::string(bytes, static_cast<std::size_t>(length > 0 ? length - 1 : 0));
}

struct WideNameCase {
    std::string name;  // UTF-8
    std::string decoy; // the name the ANSI code page would make of it, "" when no file can
};

// Windows holds names in UTF-16 and the program takes them so: a character the ANSI code
// page lacks opens the file that bears it, never its look-alike. The report still prints
// the name in the ANSI code page, as it always has.
TEST_F(ToolTest, NamesOutsideTheAnsiCodePageOpenTheirOwnFile) {
    const std::vector<WideNameCase> cases = {
        {"\xCE\xA9.bmp", "O.bmp"},                             // Greek capital omega
        {"\xEF\xBC\xA1\xEF\xBC\xA2.bmp", "AB.bmp"},            // fullwidth A and B
        {"\xE6\x97\xA5\xE6\x9C\xAC.bmp", ""},                  // CJK, "??.bmp" in ANSI
        {"\xCE\xB1\xCE\xB2\xCE\xB3 SCAN.BMP", "abg scan.bmp"}, // Greek, ASCII lowercased
    };
    for (const WideNameCase& c : cases) {
        write(c.name, bmpFile(monochrome(8, 1), {0xFF, 0, 0, 0}));
        if (!c.decoy.empty()) {
            write(c.decoy, bmpFile(monochrome(8, 1), {0x00, 0, 0, 0}));
        }
        expectRun(c.name, report(ansiName(c.name), "8x1, soit 8 pixels, 0 noir, 8 blanc, total 8"),
                  0);
    }
}

// On a double-byte ANSI code page the second byte of a character may fall in A..Z: in the
// Japanese code page 932, katakana A is 0x83 0x41 and katakana DI 0x83 0x61. Only the UTF-16
// units A..Z are lowercased, so a missing katakana-A name never opens the katakana-DI file.
// ctest runs this once more with LC_ALL=ja_JP.UTF-8, which gives Wine code page 932.
TEST_F(ToolTest, DoubleByteNameIsNeverLowercasedIntoAnother) {
    if (GetACP() != 932) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
    }
    const std::string katakanaA = "\xE3\x82\xA2.bmp";  // UTF-8
    const std::string katakanaDi = "\xE3\x83\x82.bmp"; // UTF-8
    // Wine keeps names in the Unix locale's character set: without the ja_JP.UTF-8 locale
    // (localedef -i ja_JP -f UTF-8 ja_JP.UTF-8) the code page is 932 but no katakana name
    // can be made.
    std::error_code unmade;
    std::ofstream(path(katakanaDi)).close();
    if (!std::filesystem::exists(path(katakanaDi), unmade)) {
        GTEST_SKIP() << "Wine can't make a katakana file name here: no ja_JP.UTF-8 locale";
    }
    write(katakanaDi, bmpFile(monochrome(8, 1), {0x0F, 0, 0, 0}));
    expectRun(katakanaA, kOpenRead, 1);
    write(katakanaA, bmpFile(monochrome(8, 1), {0x01, 0, 0, 0}));
    expectRun(katakanaA, report("\x83\x41.bmp", "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"), 0);
}

// Names of devices, in any folder and with any extension: NUL.bmp is the null device and
// COM1.bmp the first serial port. Neither is a regular file.
TEST_F(ToolTest, DeviceNamesAreNotOpened) {
    expectRun("NUL.bmp", kOpenRead, 1);
    expectRun("nul.BMP", kOpenRead, 1);
    expectRun("COM1.bmp", kOpenRead, 1);
}

// Past MAX_PATH (260 characters) the file still opens, and its whole name prints.
TEST_F(ToolTest, RelativePathLongerThan260CharactersIsCountedAndPrintedWhole) {
    const std::string folders = std::string(100, 'd') + "\\" + std::string(100, 'e');
    std::filesystem::create_directories(path(folders));
    const std::string name = folders + "\\" + std::string(80, 'f') + ".bmp";
    ASSERT_GT(name.size(), 260u);
    write(name, bmpFile(monochrome(8, 1), {0x0F, 0, 0, 0}));
    expectRun(name, report(name, "8x1, soit 8 pixels, 4 noir, 4 blanc, total 8"), 0);
}

// In a case-sensitive folder (Windows 10 can make one; every Unix folder under Wine is one)
// FOLDER.BMP may be a directory beside a file folder.bmp. The typed name exists, so it is
// never swapped for the other. Windows itself can't make the pair in one folder that
// matches without regard to case, so ctest makes it natively and names it in
// BWTALLY_CASE_SENSITIVE_FOLDER; without it the test is skipped.
TEST_F(ToolTest, TypedDirectoryIsNotSwappedForTheLowercasedFile) {
    const char* folder = std::getenv("BWTALLY_CASE_SENSITIVE_FOLDER");
    if (folder == nullptr) {
        GTEST_SKIP() << "BWTALLY_CASE_SENSITIVE_FOLDER names no prepared folder";
    }
    const testrun::RunResult result = testrun::runTool(folder, {"FOLDER.BMP"});
    EXPECT_EQ(result.out, platformText(kOpenRead));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    // The file beside it is there to be counted.
    const testrun::RunResult lowercased = testrun::runTool(folder, {"folder.bmp"});
    EXPECT_EQ(lowercased.status, 0) << lowercased.out;
}

// The same for a typed name that exists as something other than a regular file: a link to
// a device (NULL.BMP to /dev/null) or a FIFO, each beside a file of the lowercased name. Each
// is refused as unreadable, never counted as the other file (and the FIFO never waited on).
TEST_F(ToolTest, TypedSpecialFileIsNotSwappedForTheLowercasedFile) {
    const char* folder = std::getenv("BWTALLY_CASE_SENSITIVE_FOLDER");
    if (folder == nullptr) {
        GTEST_SKIP() << "BWTALLY_CASE_SENSITIVE_FOLDER names no prepared folder";
    }
    for (const char* name : {"NULL.BMP", "PIPE.BMP"}) {
        const testrun::RunResult result = testrun::runTool(folder, {name});
        EXPECT_EQ(result.out, platformText(kOpenRead)) << name;
        EXPECT_EQ(result.err, "") << name;
        EXPECT_EQ(result.status, 1) << name;
    }
    for (const char* name : {"null.bmp", "pipe.bmp"}) {
        EXPECT_EQ(testrun::runTool(folder, {name}).status, 0) << name;
    }
}

TEST_F(ToolTest, AccentedNamePrintsInTheWesternCodePage) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    write("\xC3\xA9"
          "cole.bmp",
          bmpFile(monochrome(8, 1), {0x01, 0, 0, 0}));
    expectRun("\xC3\xA9"
              "COLE.BMP",
              report("\xE9"
                     "COLE.BMP",
                     "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"),
              0);
}

// Standard output that takes nothing: the C runtime's stream reports the failed write, and
// the status is 2 with one line on standard error. Only Wine has a full device to show it:
// Linux's /dev/full, seen through its drive Z:.
TEST_F(ToolTest, OutputOntoAFullDiskEndsWithStatusTwo) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "not under Wine: Windows has no device that is always full";
    }
    write("ok.bmp", bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    const std::string line = platformText("bwtally: Erreur: \xE9"
                                          "criture sur la sortie standard impossible (No space "
                                          "left on device)\n");
    for (const char* argument : {"ok.bmp", "missing.bmp"}) {
        const testrun::RunResult result =
            run({argument}, testrun::writingTo(testrun::Output::DeviceFull));
        EXPECT_EQ(result.status, 2) << argument;
        EXPECT_EQ(result.err, line) << argument;
    }
}

// Wine has no MAX_PATH limit, so the long-path test above can't show that Windows lifts it:
// that takes the manifest's longPathAware (and the system's LongPathsEnabled). The .exe
// must carry it, and be large-address-aware: a 32-bit build then has 4 GiB of address
// space on 64-bit Windows, room for the buffer of a file near 2 GiB.
TEST(Executable, DeclaresLongPathsAndLargeAddresses) {
    const std::string program = testrun::toolPath();
    const std::wstring wide = std::filesystem::path(std::u8string(program.begin(), program.end()));
    const HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << program;
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no application manifest in " << program;
    const std::string manifest(
        static_cast<const char*>(LockResource(LoadResource(module, resource))),
        SizeofResource(module, resource));
    FreeLibrary(module);
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"),
              std::string::npos);

    // The PE file header: its offset at 0x3C, "PE\0\0", then Characteristics at byte 22.
    std::ifstream file(std::filesystem::path(wide), std::ios::binary);
    std::string bytes(4096, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::uint32_t peOffset = 0;
    std::memcpy(&peOffset, bytes.data() + 0x3C, sizeof peOffset);
    ASSERT_LT(peOffset + 24, bytes.size());
    ASSERT_EQ(bytes.substr(peOffset, 4), std::string("PE\0\0", 4));
    std::uint16_t characteristics = 0;
    std::memcpy(&characteristics, bytes.data() + peOffset + 22, sizeof characteristics);
    EXPECT_NE(characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE, 0) << std::hex << characteristics;
#ifdef BWTALLY_SOURCE_DATE_EPOCH
    // TimeDateStamp, 8 bytes into the file header: the build's epoch, so that a second build
    // of the commit, at another time, gives the same .exe and the same zip.
    std::uint32_t timeStamp = 0;
    std::memcpy(&timeStamp, bytes.data() + peOffset + 8, sizeof timeStamp);
    EXPECT_EQ(timeStamp, std::uint32_t{BWTALLY_SOURCE_DATE_EPOCH});
#endif
}
#endif

TEST_F(ToolTest, NameWithBlanksIsOneArgument) {
    write("my scan.bmp", bmpFile(monochrome(8, 1), {0x80, 0, 0, 0}));
    expectRun("my scan.bmp", report("my scan.bmp", "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"),
              0);
}

TEST_F(ToolTest, WildcardsReachTheProgramUnexpanded) {
    write("a.bmp", bmpFile(monochrome(8, 1), {0x80, 0, 0, 0}));
    expectRun("*.bmp", kOpenRead, 1);
    expectRun("?.bmp", kOpenRead, 1);
}

TEST_F(ToolTest, WritesTheSameBytesToAPipeAsToAFile) {
    write("pipe.bmp", bmpFile(monochrome(8, 1), {0xC0, 0, 0, 0}));
    write("planes.bmp",
          bmpFile(with(monochrome(8, 1), [](BmpFields& f) { f.biPlanes = 9; }), {0, 0, 0, 0}));
    for (testrun::Output output : {testrun::Output::File, testrun::Output::Pipe}) {
        expectRun("pipe.bmp", report("pipe.bmp", "8x1, soit 8 pixels, 6 noir, 2 blanc, total 8"), 0,
                  output);
        expectRun("planes.bmp", errorText("fichier non trait\xE9 car nb plans (9) trop grand"), 1,
                  output);
        expectRun("none", kUsage, 1, output);
    }
}

TEST_F(ToolTest, NameOfJustTheExtensionIsAFileName) {
    expectRun(".bmp", kOpenRead, 1);
    write(".bmp", bmpFile(monochrome(8, 1), {0x0F, 0, 0, 0}));
    expectRun(".bmp", report(".bmp", "8x1, soit 8 pixels, 4 noir, 4 blanc, total 8"), 0);
}

// ---- loading ------------------------------------------------------------------------------

TEST_F(ToolTest, MissingFileOrDirectoryCantBeOpened) {
    expectRun("missing.bmp", kOpenRead, 1);
    std::filesystem::create_directory(path("folder.bmp"));
    expectRun("folder.bmp", kOpenRead, 1);
}

TEST_F(ToolTest, FileMustHoldBothHeaders) {
    std::vector<std::uint8_t> bytes = bmpFile(monochrome(8, 1), {0, 0, 0, 0});
    bytes.resize(53);
    write("short.bmp", bytes);
    expectRun("short.bmp", errorText("fichier bmp trop petit"), 1);
    write("empty.bmp", {});
    expectRun("empty.bmp", errorText("fichier bmp trop petit"), 1);
    // 54 bytes are decoded and validated: the pixels are missing.
    bytes.resize(54);
    write("headers.bmp", bytes);
    expectRun("headers.bmp", errorText("fichier trop court, il manque des pixels"), 1);
}

// ---- validation -------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    BmpFields fields;
    std::vector<std::uint8_t> pixels;
    std::string reason;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusal : public ToolTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, PrintsTheImagesReason) {
    const RefusalCase& c = GetParam();
    write(c.name, bmpFile(c.fields, c.pixels));
    expectRun(c.name, errorText(c.reason), 1);
}

const std::vector<std::uint8_t> kRow(4, 0);

INSTANTIATE_TEST_SUITE_P(
    EachUncountedKind, Refusal,
    ::testing::Values(
        RefusalCase{"v5.bmp", with(monochrome(8, 1), [](BmpFields& f) { f.biSize = 124; }), kRow,
                    "taille header autre que 40"},
        RefusalCase{"width0.bmp", monochrome(0, 1), kRow,
                    "taille en octets d'une ligne de pixels inconnue"},
        RefusalCase{"negwidth.bmp",
                    monochrome(-8, 0),
                    {},
                    "taille en octets d'une ligne de pixels inconnue"},
        // 4 x (2^32 - 1) bytes would wrap to a row of 2^32 - 4; a negative width has none.
        RefusalCase{"neg32.bmp",
                    with(monochrome(-1, 1),
                         [](BmpFields& f) {
                             f.biBitCount = 32;
                             f.biClrUsed = 0;
                             f.bfOffBits = 54;
                         }),
                    kRow, "taille en octets d'une ligne de pixels inconnue"},
        // Without a palette only whole bytes per pixel, up to 32 bits, give a row size.
        RefusalCase{"bits40.bmp",
                    with(monochrome(1, 1),
                         [](BmpFields& f) {
                             f.biBitCount = 40;
                             f.biClrUsed = 0;
                             f.bfOffBits = 54;
                         }),
                    kRow, "taille en octets d'une ligne de pixels inconnue"},
        RefusalCase{"rgb24pal.bmp",
                    with(monochrome(1, 1),
                         [](BmpFields& f) {
                             f.biBitCount = 24;
                             f.biClrUsed = 5;
                             f.bfOffBits = 74;
                         }),
                    kRow, "nb couleurs palette (5) et nb bits par pixel (24) non compatibles"},
        RefusalCase{"palette.bmp", with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 60; }),
                    kRow, "contenu palette incorrect"},
        RefusalCase{"offset0.bmp", with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 0; }),
                    kRow, "contenu palette incorrect"},
        RefusalCase{"short.bmp", monochrome(8, 8), std::vector<std::uint8_t>(31, 0),
                    "fichier trop court, il manque des pixels"},
        RefusalCase{"rle4.bmp",
                    with(monochrome(8, 1),
                         [](BmpFields& f) {
                             f.biBitCount = 4;
                             f.biCompression = 2;
                         }),
                    kRow, "fichier non trait\xE9 car compression datas de type 2"},
        RefusalCase{"planes.bmp", with(monochrome(8, 1), [](BmpFields& f) { f.biPlanes = 0; }),
                    kRow, "fichier non trait\xE9 car nb plans (0) trop grand"},
        RefusalCase{"pal4.bmp", with(monochrome(8, 1), [](BmpFields& f) { f.biBitCount = 4; }),
                    kRow, "la palette doit comporter seulement 2 couleurs, noir et blanc"}),
    caseName<RefusalCase>);

// ---- reports ----------------------------------------------------------------------------

struct ReportCase {
    const char* name;
    BmpFields fields;
    std::vector<std::uint8_t> pixels;
    std::string summary;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class Report : public ToolTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, GivesTheCountsOfACountedImage) {
    const ReportCase& c = GetParam();
    write(c.name, bmpFile(c.fields, c.pixels));
    expectRun(c.name, report(c.name, c.summary), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachCountedImage, Report,
    ::testing::Values(ReportCase{"f0.bmp",
                                 monochrome(8, 1),
                                 {0xF0, 0, 0, 0},
                                 "8x1, soit 8 pixels, 4 noir, 4 blanc, total 8"},
                      ReportCase{"ten.bmp",
                                 monochrome(10, 1),
                                 {0x00, 0x7F, 0xFF, 0xFF},
                                 "10x1, soit 10 pixels, 9 noir, 1 blanc, total 10"},
                      ReportCase{"flat.bmp",
                                 monochrome(16, 0),
                                 {},
                                 "16x0, soit 0 pixels, 0 noir, 0 blanc, total 0"},
                      ReportCase{"up.bmp",
                                 monochrome(12, 2),
                                 {0xFF, 0x80, 0, 0, 0x01, 0, 0, 0},
                                 "12x2, soit 24 pixels, 14 noir, 10 blanc, total 24"},
                      ReportCase{"down.bmp",
                                 monochrome(12, -2),
                                 {0xFF, 0x80, 0, 0, 0x01, 0, 0, 0},
                                 "12x2, soit 24 pixels, 14 noir, 10 blanc, total 24"},
                      ReportCase{"50%d%s%n.bmp",
                                 monochrome(8, 1),
                                 {0x01, 0, 0, 0},
                                 "8x1, soit 8 pixels, 7 noir, 1 blanc, total 8"},
                      // Rows start at bfOffBits, not where the two-entry palette ends: the
                      // gap between holds zeros, which would count as black.
                      ReportCase{"gap.bmp",
                                 with(monochrome(8, 1), [](BmpFields& f) { f.bfOffBits = 74; }),
                                 {0xF0, 0, 0, 0},
                                 "8x1, soit 8 pixels, 4 noir, 4 blanc, total 8"},
                      ReportCase{"far.bmp",
                                 with(monochrome(12, 2), [](BmpFields& f) { f.bfOffBits = 1078; }),
                                 {0xFF, 0xF0, 0, 0, 0x0F, 0xFF, 0, 0},
                                 "12x2, soit 24 pixels, 4 noir, 20 blanc, total 24"},
                      ReportCase{"noBM.bmp",
                                 with(monochrome(8, 1), [](BmpFields& f) { f.bfType[0] = 'X'; }),
                                 {0x03, 0, 0, 0},
                                 "8x1, soit 8 pixels, 6 noir, 2 blanc, total 8"}),
    caseName<ReportCase>);

TEST_F(ToolTest, BytesBeyondThePixelRowsAreNotCounted) {
    std::vector<std::uint8_t> pixels = {0x00, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    write("trail.bmp", bmpFile(monochrome(8, 1), pixels));
    expectRun("trail.bmp", report("trail.bmp", "8x1, soit 8 pixels, 8 noir, 0 blanc, total 8"), 0);
}

} // namespace
