// bwtally: counts the black and white pixels of a monochrome BMP file.
//
// One straight sequence: test the argument, open the file, measure it, read it whole,
// decode and validate the headers, count and report. Every refusal is one message on
// standard output and exit status 1; a report ends with status 0. The buffer and the file
// are released on every path, in that order. Last, standard output is flushed and checked:
// when it did not take what was printed (a full disk, a closed pipe or descriptor, a
// file-size limit) the status is 2 and standard error gets the one line it ever carries.
// Once the buffer is allocated nothing else is: the messages and the report are built in
// fixed buffers, so running out of memory can't end the process without an answer.
#include "bitmap/bitmap.h"
#include "bitmap/text.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using platform::NativeChar;

// The working name is a copy of the argument with room for 4,999 characters and its zero
// (on Windows, UTF-16 units).
constexpr std::size_t kWorkingNameCapacity = bitmap::kLongestNameCharacters + 1;

// Lengths are reported as signed 32-bit numbers, so a longer file can't be read whole.
constexpr std::int64_t kMaxFileLength = INT32_MAX;

constexpr char kUsage[] = "\nSyntaxe: bwtally fic.bmp\n";

// Standard output's buffer holds the longest thing the program prints (a report with the
// longest name; every refusal is shorter), with a byte to spare, and is fully buffered
// whatever standard output is, a terminal included: the whole output reaches the file,
// pipe or terminal in one write as the process exits, so that the outputs of runs side by
// side never interleave.
char outputBuffer[sizeof(bitmap::ReportText::bytes) + 1];

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileGuard = std::unique_ptr<std::FILE, CloseFile>;

struct ReleaseBuffer {
    void operator()(std::uint8_t* bytes) const { platform::releaseFileBuffer(bytes); }
};
using BufferGuard = std::unique_ptr<std::uint8_t[], ReleaseBuffer>;

int refuse(const char* message) {
    std::fputs(message, stdout);
    return 1;
}

// "\nErreur: %s !\n", the reason printed as text and never as a format.
int refuseWithReason(std::string_view reason) {
    std::fputs("\nErreur: ", stdout);
    std::fwrite(reason.data(), 1, reason.size(), stdout);
    std::fputs(" !\n", stdout);
    return 1;
}

// "\nErreur: malloc(N) !\n" and its kin, N being the length asked for.
int refuseWithLength(std::string_view operation, std::uint32_t length) {
    bitmap::FixedText<24> reason{}; // "malloc(", 10 digits for 2^32 - 1, ")": 18 bytes
    bitmap::appendText(reason, operation);
    bitmap::appendText(reason, "(");
    bitmap::appendDecimal(reason, length);
    bitmap::appendText(reason, ")");
    return refuseWithReason(reason.view());
}

// Copies the argument and lowercases its ASCII letters A to Z; every other byte (or UTF-16
// unit) stays as it is. False when it doesn't fit the working name.
bool makeWorkingName(const NativeChar* argument, NativeChar (&workingName)[kWorkingNameCapacity]) {
    const std::size_t length = std::char_traits<NativeChar>::length(argument);
    if (length >= kWorkingNameCapacity) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        const NativeChar c = argument[i];
        workingName[i] = c >= 'A' && c <= 'Z' ? static_cast<NativeChar>(c - 'A' + 'a') : c;
    }
    return true;
}

// Compared by hand rather than with substr or ends_with, whose out-of-range checks would
// pull the C++ runtime's throwing code into a program that never throws.
bool hasBmpExtension(const NativeChar* workingName) {
    constexpr NativeChar kExtension[] = {'.', 'b', 'm', 'p'};
    constexpr std::size_t kExtensionLength = sizeof kExtension / sizeof kExtension[0];
    const std::size_t length = std::char_traits<NativeChar>::length(workingName);
    return length >= kExtensionLength &&
           std::char_traits<NativeChar>::compare(workingName + length - kExtensionLength,
                                                 kExtension, kExtensionLength) == 0;
}

// The name as typed first: on a file system that tells case apart that is the file the
// user named. The lowercased name (photo.bmp for PHOTO.BMP) only when nothing by the typed
// name exists: a typed name that is a directory or can't be opened is never swapped for
// another file.
std::FILE* openNamedFile(const NativeChar* rawName, const NativeChar* workingName) {
    const platform::OpenedFile typed = platform::openRegularFile(rawName);
    if (typed.file != nullptr || !typed.missing ||
        std::basic_string_view<NativeChar>(rawName) == workingName) {
        return typed.file;
    }
    return platform::openRegularFile(workingName).file;
}

int run(int argc, NativeChar** argv) {
    // 1. The working name: the argument, lowercased.
    NativeChar workingName[kWorkingNameCapacity];
    // 2. Exactly one argument, of fewer than 5,000 characters, ending in ".bmp".
    if (argc != 2 || !makeWorkingName(argv[1], workingName) || !hasBmpExtension(workingName)) {
        return refuse(kUsage);
    }
    platform::DisplayName displayStorage;
    const std::string_view reportName = platform::displayName(argv[1], displayStorage);

    // 3. Open it; the guard closes it last, after the buffer is released.
    const FileGuard file(openNamedFile(argv[1], workingName));
    if (!file) {
        return refuse("\nErreur: openread !\n");
    }
    // 4. Seek to the end.
    if (!platform::seekToEnd(file.get())) {
        return refuse("\nErreur: fseek 1 !\n");
    }
    // 5. The position is the length.
    const std::int64_t position = platform::currentPosition(file.get());
    if (position < 0) {
        return refuse("\nErreur: ftell !\n");
    }
    if (position > kMaxFileLength) {
        return refuse("\nErreur: fichier bmp trop gros !\n");
    }
    const auto length = static_cast<std::uint32_t>(position);
    if (length < bitmap::kHeadersSize) {
        return refuse("\nErreur: fichier bmp trop petit !\n");
    }
    // 6. Back to the start.
    if (!platform::seekToStart(file.get())) {
        return refuse("\nErreur: fseek 2 !\n");
    }
    // 7. One buffer for the whole file.
    const BufferGuard buffer(platform::allocateFileBuffer(length));
    if (!buffer) {
        return refuseWithLength("malloc", length);
    }
    // 8. One read of the whole file.
    if (std::fread(buffer.get(), 1, length, file.get()) != length) {
        return refuseWithLength("fread", length);
    }
    // 9. Decode and validate.
    const bitmap::BitmapHeader header = bitmap::decodeHeader(buffer.get());
    const bitmap::BitmapLayout layout = bitmap::deriveLayout(header);
    const bitmap::ValidationMessage reason = bitmap::validateBitmap(header, layout, length);
    if (!reason.empty()) {
        return refuseWithReason(reason.view());
    }
    // 10. Count and report.
    const bitmap::PixelTally tally = bitmap::tallyPixels(buffer.get(), header, layout);
    bitmap::printReport(reportName, header, layout, tally);
    return 0;
}

// Standard output did not take what was printed: the status says so, 0 and 1 keep meaning
// that the report or the refusal is in the caller's hands.
constexpr int kStatusOutputLost = 2;

// Writes out what standard output still holds and tells whether all of it, from the start
// of the run, reached it: a write that failed earlier leaves the stream's error flag set.
// When it did not, standard error gets one line with the system's reason and the status
// becomes 2. On a writable output this is the run's one write, and changes nothing.
int finishOutput(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && !std::ferror(stdout)) {
        return status;
    }
    // "\xE9": the e with an acute accent, in ISO 8859-1 as every message of the program.
    // 61 bytes of text around the reason; the C library's longest reasons are under 60.
    bitmap::FixedText<256> line{};
    bitmap::appendText(line, "bwtally: Erreur: \xE9"
                             "criture sur la sortie standard impossible (");
    bitmap::appendText(line, reason != 0 ? std::strerror(reason)
                                         : "erreur d'\xE9"
                                           "criture");
    bitmap::appendText(line, ")\n");
    std::fwrite(line.bytes, 1, line.length, stderr);
    return kStatusOutputLost;
}

} // namespace

// On Windows the arguments are taken in UTF-16 (mingw-w64's -municode).
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    platform::prepareProcess();
    std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    return finishOutput(run(argc, argv));
}
