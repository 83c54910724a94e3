// bwtally: counts the black and white pixels of a monochrome BMP file.
//
// One straight sequence: test the argument, open the file, measure it, read it whole,
// decode and validate the headers, count and report. Every refusal is one message on
// standard output and exit status 1; a report ends with status 0. Nothing goes to
// standard error, and the buffer and the file are released on every path.
#include "bitmap/bitmap.h"
#include "platform.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The working name is a copy of the argument with room for 4,999 characters and its zero.
constexpr std::size_t kWorkingNameCapacity = 5000;

// Lengths are reported as signed 32-bit numbers, so a longer file can't be read whole.
constexpr std::int64_t kMaxFileLength = INT32_MAX;

constexpr char kUsage[] = "\nSyntaxe: bwtally fic.bmp\n";

int refuse(const char* message) {
    std::fputs(message, stdout);
    return 1;
}

// "\nErreur: malloc(N) !\n" and its kin, N being the length asked for. Allocates nothing:
// it reports a failed allocation.
int refuseWithLength(const char* operation, std::uint32_t length) {
    char digits[10]; // 2^32 - 1 has 10 digits
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    std::fputs("\nErreur: ", stdout);
    std::fputs(operation, stdout);
    std::fputc('(', stdout);
    std::fwrite(digits, 1, static_cast<std::size_t>(end - digits), stdout);
    std::fputs(") !\n", stdout);
    return 1;
}

// The validation's reason, printed as text and never as a format.
int refuseImage(const std::string& reason) {
    std::fputs("\nErreur: ", stdout);
    std::fwrite(reason.data(), 1, reason.size(), stdout);
    std::fputs(" !\n", stdout);
    return 1;
}

// Copies the argument and lowercases its ASCII letters; bytes from 0x80 up stay as they
// are. False when it doesn't fit the working name.
bool makeWorkingName(const char* argument, char (&workingName)[kWorkingNameCapacity]) {
    const std::size_t length = std::strlen(argument);
    if (length >= kWorkingNameCapacity) {
        return false;
    }
    for (std::size_t i = 0; i <= length; ++i) {
        const char c = argument[i];
        workingName[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

bool hasBmpExtension(const char* workingName) {
    const std::size_t length = std::strlen(workingName);
    return length >= 4 && std::strcmp(workingName + length - 4, ".bmp") == 0;
}

// The name as typed first: on a file system that tells case apart that is the file the
// user named. Then the lowercased name, which finds photo.bmp for PHOTO.BMP.
std::FILE* openNamedFile(const char* rawName, const char* workingName) {
    std::FILE* file = platform::openRegularFile(rawName);
    if (file == nullptr && std::strcmp(rawName, workingName) != 0) {
        file = platform::openRegularFile(workingName);
    }
    return file;
}

int analyse(const char* rawName, const std::uint8_t* bytes, std::uint32_t length) {
    const bitmap::BitmapHeader header = bitmap::decodeHeader(bytes);
    const bitmap::BitmapLayout layout = bitmap::deriveLayout(header);
    const std::string reason = bitmap::validateBitmap(header, layout, length);
    if (!reason.empty()) {
        return refuseImage(reason);
    }
    const bitmap::PixelTally tally = bitmap::tallyPixels(bytes, header, layout);
    bitmap::printReport(rawName, header, layout, tally);
    return 0;
}

int readAndAnalyse(const char* rawName, std::FILE* file, std::uint32_t length) {
    std::uint8_t* bytes = platform::allocateFileBuffer(length);
    if (bytes == nullptr) {
        return refuseWithLength("malloc", length);
    }
    int status = 0;
    if (std::fread(bytes, 1, length, file) != length) {
        status = refuseWithLength("fread", length);
    } else {
        status = analyse(rawName, bytes, length);
    }
    platform::releaseFileBuffer(bytes);
    return status;
}

int measureAndAnalyse(const char* rawName, std::FILE* file) {
    if (!platform::seekToEnd(file)) {
        return refuse("\nErreur: fseek 1 !\n");
    }
    const std::int64_t position = platform::currentPosition(file);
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
    if (!platform::seekToStart(file)) {
        return refuse("\nErreur: fseek 2 !\n");
    }
    return readAndAnalyse(rawName, file, length);
}

int run(int argc, char** argv) {
    char workingName[kWorkingNameCapacity];
    if (argc != 2 || !makeWorkingName(argv[1], workingName) || !hasBmpExtension(workingName)) {
        return refuse(kUsage);
    }
    std::FILE* file = openNamedFile(argv[1], workingName);
    if (file == nullptr) {
        return refuse("\nErreur: openread !\n");
    }
    const int status = measureAndAnalyse(argv[1], file);
    std::fclose(file);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    platform::prepareProcess();
    const int status = run(argc, argv);
    // Returning from main flushes standard output before the status reaches the caller.
    return status;
}
