// PDF and PostScript through Ghostscript, run as a program of its own: the document's pages
// counted and sized from its PDF information (-dPDFINFO), then rendered as raw PGM
// (pgmraw) into a pipe and read one page at a time, so that memory holds one page.
#include "document.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>

namespace document {
namespace {

constexpr const wchar_t* kMissing =
    L"a PDF or PostScript document, which is read through Ghostscript: install it (Debian and "
    L"Fedora: the ghostscript package; Windows: gswin64c from ghostscript.com)";
constexpr const wchar_t* kPrograms[] = {L"gswin64c.exe", L"gswin32c.exe"};

// Handles are made inheritable only while one Ghostscript is started, under this lock, so
// that a Ghostscript started by another thread never holds our end of a pipe open.
SRWLOCK startingLock = SRWLOCK_INIT;

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring withSeparator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') {
        folder += L'\\';
    }
    return folder;
}

std::wstring environment(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return L"";
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// The program in `folder`, gswin64c.exe first; empty when neither is there.
std::wstring programIn(const std::wstring& folder) {
    for (const wchar_t* program : kPrograms) {
        const std::wstring path = withSeparator(folder) + program;
        if (isFile(path)) {
            return path;
        }
    }
    return L"";
}

// Path's folders only: never the working folder, where a scanned folder's own
// gswin64c.exe would be run.
std::wstring onPath() {
    const std::wstring path = environment(L"PATH");
    for (const wchar_t* program : kPrograms) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(L';', start);
            if (end == std::wstring::npos) {
                end = path.size();
            }
            std::wstring folder = path.substr(start, end - start);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
                folder = folder.substr(1, folder.size() - 2);
            }
            if (!folder.empty() && isFile(withSeparator(folder) + program)) {
                return withSeparator(folder) + program;
            }
            start = end + 1;
        }
    }
    return L"";
}

// A version as its numbers ("10.05.1": 10, 5, 1), compared number by number.
std::vector<std::uint64_t> versionOf(const std::wstring& text) {
    std::vector<std::uint64_t> numbers;
    std::uint64_t number = 0;
    bool digits = false;
    for (const wchar_t c : text) {
        if (c >= L'0' && c <= L'9') {
            number = number < UINT64_MAX / 10 ? number * 10 + static_cast<unsigned>(c - L'0')
                                              : UINT64_MAX;
            digits = true;
        } else if (c == L'.' && digits) {
            numbers.push_back(number);
            number = 0;
            digits = false;
        } else {
            return {}; // not a version
        }
    }
    if (digits) {
        numbers.push_back(number);
    }
    return numbers;
}

struct Newest {
    std::vector<std::uint64_t> version;
    std::wstring program;
};

void consider(Newest& newest, const std::wstring& version, const std::wstring& program) {
    const std::vector<std::uint64_t> numbers = versionOf(version);
    if (!program.empty() && !numbers.empty() &&
        (newest.program.empty() || numbers > newest.version)) {
        newest = {numbers, program};
    }
}

// The GS_DLL value of each version its installer recorded, in both registry views (a 32-bit
// and a 64-bit Ghostscript): the program beside that DLL.
void fromRegistry(Newest& newest) {
    const wchar_t* const keys[] = {L"SOFTWARE\\GPL Ghostscript", L"SOFTWARE\\Artifex Ghostscript"};
    const REGSAM views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
    for (const wchar_t* key : keys) {
        for (const REGSAM view : views) {
            HKEY versions = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &versions) !=
                ERROR_SUCCESS) {
                continue;
            }
            wchar_t version[256];
            for (DWORD i = 0;; ++i) {
                DWORD length = 256;
                if (RegEnumKeyExW(versions, i, version, &length, nullptr, nullptr, nullptr,
                                  nullptr) != ERROR_SUCCESS) {
                    break;
                }
                HKEY values = nullptr;
                if (RegOpenKeyExW(versions, version, 0, KEY_READ | view, &values) !=
                    ERROR_SUCCESS) {
                    continue;
                }
                wchar_t dll[MAX_PATH + 1] = {};
                DWORD bytes = sizeof dll - sizeof(wchar_t); // room for the ending 0 kept
                const LSTATUS got =
                    RegGetValueW(values, nullptr, L"GS_DLL", RRF_RT_REG_SZ, nullptr, dll, &bytes);
                RegCloseKey(values);
                if (got != ERROR_SUCCESS) {
                    continue;
                }
                std::wstring folder = dll;
                const std::size_t separator = folder.find_last_of(L"\\/");
                folder = separator == std::wstring::npos ? L"." : folder.substr(0, separator);
                consider(newest, version, programIn(folder));
            }
            RegCloseKey(versions);
        }
    }
}

// The installer's default place: <Program Files>\gs\gs<version>\bin, in each Program Files
// (a 32-bit program sees the 64-bit one as ProgramW6432).
void fromProgramFiles(Newest& newest) {
    for (const wchar_t* variable : {L"ProgramW6432", L"ProgramFiles", L"ProgramFiles(x86)"}) {
        const std::wstring root = environment(variable);
        if (root.empty()) {
            continue;
        }
        const std::wstring gs = withSeparator(root) + L"gs\\";
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((gs + L"gs*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            continue;
        }
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                const std::wstring name = found.cFileName;
                consider(newest, name.substr(2), programIn(gs + name + L"\\bin"));
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
}

std::wstring fromUtf8(const std::string& bytes) {
    if (bytes.empty()) {
        return L"";
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                        length);
    return text;
}

bool isBlank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r') || c == 0x1C || c == 0x1D || c == 0x1E ||
           c == 0x1F || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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
            joined += (joined.empty() ? L"" : L" ") + text.substr(start, i - start);
        }
    }
    return joined;
}

// The last line of `text` that holds more than blanks, without its blanks around it.
std::wstring lastLine(const std::wstring& text) {
    std::wstring last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(L"\n\r", start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        std::size_t first = start, past = end;
        while (first < past && isBlank(text[first])) {
            ++first;
        }
        while (past > first && isBlank(text[past - 1])) {
            --past;
        }
        if (past > first) {
            last = text.substr(first, past - first);
        }
        start = end + 1;
    }
    return last;
}

// What `from` gives until its end (a file's, or a pipe's once every writer is gone).
void readToEnd(HANDLE from, std::string& bytes) {
    char chunk[1 << 16];
    DWORD got = 0;
    while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
}

bool readWhole(const std::wstring& path, std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    readToEnd(file, bytes);
    CloseHandle(file);
    return true;
}

HANDLE openForChild(const std::wstring& path, bool write) {
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts Ghostscript in our folder with `arguments` (ours only: none holds a blank or a
// quote), its standard output and error into the handles given, its input empty.
bool start(const Document& document, const std::vector<std::wstring>& arguments, HANDLE output,
           HANDLE errors, HANDLE& process) {
    std::wstring line = L"\"" + document.ghostscript + L"\"";
    for (const std::wstring& argument : arguments) {
        line += L" " + argument;
    }
    const HANDLE input = openForChild(L"NUL", false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION started{};
    AcquireSRWLockExclusive(&startingLock);
    const HANDLE handles[] = {input, output, errors};
    for (const HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    const BOOL made =
        CreateProcessW(document.ghostscript.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, document.scratch.c_str(), &startup, &started);
    for (const HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    ReleaseSRWLockExclusive(&startingLock);
    if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }
    if (!made) {
        return false;
    }
    if (started.hThread != nullptr) {
        CloseHandle(started.hThread);
    }
    process = started.hProcess;
    return true;
}

// Ghostscript's exit status once it has ended (ended first when `abandon`).
DWORD endedWith(HANDLE& process, bool abandon) {
    if (process == nullptr) {
        return 1;
    }
    if (abandon) {
        TerminateProcess(process, 1);
    }
    WaitForSingleObject(process, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    process = nullptr;
    return status;
}

// Runs Ghostscript to its end, `text` what it printed on either output; false with the
// refusal, its last line, when it fails.
bool run(const Document& document, const std::vector<std::wstring>& arguments, std::string& text,
         std::wstring& refusal) {
    HANDLE ours = INVALID_HANDLE_VALUE, theirs = INVALID_HANDLE_VALUE;
    HANDLE process = nullptr;
    const bool started = CreatePipe(&ours, &theirs, nullptr, 1 << 16) &&
                         start(document, arguments, theirs, theirs, process);
    if (theirs != INVALID_HANDLE_VALUE) {
        CloseHandle(theirs); // Ghostscript holds its own: the pipe ends when it does
    }
    if (!started) {
        if (ours != INVALID_HANDLE_VALUE) {
            CloseHandle(ours);
        }
        refusal = L"Ghostscript can't be run (" + document.ghostscript + L")";
        return false;
    }
    readToEnd(ours, text);
    CloseHandle(ours);
    if (endedWith(process, false) != 0) {
        const std::wstring last = lastLine(fromUtf8(text));
        refusal = L"Ghostscript can't read it" + (last.empty() ? L"" : L" (" + last + L")");
        return false;
    }
    return true;
}

// --- Ghostscript's PDF information, read as these patterns match it:
//   File has (\d+) pages?
//   Page (\d+) MediaBox: \[\s*N\s+N\s+N\s+N\s*\](?:[^\n]*?Rotate\s*=\s*(-?\d+))?
// with N one run of [-\d.e], each pattern found left to right as a regular expression
// search finds it.

bool isTextSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads what `take` accepts, at least one character, from `at`; false when none.
template <typename Accepts>
bool run(const std::string& text, std::size_t& at, std::string& into, Accepts take) {
    const std::size_t start = at;
    while (at < text.size() && take(text[at])) {
        ++at;
    }
    into = text.substr(start, at - start);
    return at > start;
}

bool literal(const std::string& text, std::size_t& at, const char* word) {
    const std::size_t length = std::strlen(word);
    if (text.compare(at, length, word) != 0) {
        return false;
    }
    at += length;
    return true;
}

void skipSpaces(const std::string& text, std::size_t& at) {
    while (at < text.size() && isTextSpace(text[at])) {
        ++at;
    }
}

// "Rotate = R" after `at` on the same line, as a lazy [^\n]*? finds it.
bool rotation(const std::string& text, std::size_t& at, long long& rotate) {
    for (std::size_t from = at; from < text.size() && text[from] != '\n'; ++from) {
        std::size_t i = from;
        std::string digits;
        if (!literal(text, i, "Rotate")) {
            continue;
        }
        skipSpaces(text, i);
        if (i >= text.size() || text[i] != '=') {
            continue;
        }
        ++i;
        skipSpaces(text, i);
        const bool negative = i < text.size() && text[i] == '-';
        std::size_t j = i + (negative ? 1 : 0);
        if (run(text, j, digits, isDigit)) {
            rotate = std::strtoll(text.c_str() + i, nullptr, 10);
            at = j;
            return true;
        }
    }
    return false;
}

// One "Page K MediaBox: [...]" at `at`; false when it is not one there.
bool pageAt(const std::string& text, std::size_t& at, std::uint64_t& number, Box& box) {
    std::size_t i = at;
    std::string digits, values[4];
    if (!literal(text, i, "Page ") || !run(text, i, digits, isDigit) ||
        !literal(text, i, " MediaBox: [")) {
        return false;
    }
    skipSpaces(text, i);
    const auto isValue = [](char c) { return isDigit(c) || c == '-' || c == '.' || c == 'e'; };
    for (int n = 0; n < 4; ++n) {
        const std::size_t before = i;
        if (n > 0) {
            skipSpaces(text, i);
            if (i == before) {
                return false; // the values are apart
            }
        }
        if (!run(text, i, values[n], isValue)) {
            return false;
        }
    }
    skipSpaces(text, i);
    if (!literal(text, i, "]")) {
        return false;
    }
    long long rotate = 0;
    rotation(text, i, rotate);
    number = std::strtoull(digits.c_str(), nullptr, 10);
    box = {std::fabs(std::strtod(values[2].c_str(), nullptr) -
                     std::strtod(values[0].c_str(), nullptr)),
           std::fabs(std::strtod(values[3].c_str(), nullptr) -
                     std::strtod(values[1].c_str(), nullptr))};
    if (((rotate % 180) + 180) % 180 == 90) {
        std::swap(box.width, box.height);
    }
    at = i;
    return true;
}

// Each page's size from Ghostscript's PDF information, in the order of the pages' numbers
// (a page told twice: its last telling holds); false unless every page it counts is told.
bool pageBoxes(const std::string& text, std::vector<Box>& boxes) {
    std::size_t at = text.find("File has ");
    std::string count;
    while (at != std::string::npos) {
        std::size_t i = at + 9;
        if (run(text, i, count, isDigit) && literal(text, i, " page")) {
            break;
        }
        at = text.find("File has ", at + 1);
    }
    if (at == std::string::npos) {
        return false;
    }
    std::map<std::uint64_t, Box> found;
    for (std::size_t i = 0; i < text.size();) {
        std::uint64_t number = 0;
        Box box{0, 0};
        if (pageAt(text, i, number, box)) {
            found[number] = box;
        } else {
            ++i;
        }
    }
    if (std::strtoull(count.c_str(), nullptr, 10) != found.size()) {
        return false;
    }
    for (const auto& [number, box] : found) {
        boxes.push_back(box);
    }
    return true;
}

// a * b + c, exact, in decimal: a number of 32-bit limbs, least significant first (64-bit
// arithmetic on each, which can't overflow), for sizes past 64 bits.
std::wstring exactDecimal(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const std::uint64_t as[2] = {a & 0xFFFFFFFFu, a >> 32};
    const std::uint64_t bs[2] = {b & 0xFFFFFFFFu, b >> 32};
    std::uint64_t limbs[5] = {c & 0xFFFFFFFFu, c >> 32, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        std::uint64_t carry = 0; // each step's sum stays under 2^64
        for (int j = 0; j < 2; ++j) {
            const std::uint64_t sum = limbs[i + j] + as[i] * bs[j] + carry;
            limbs[i + j] = sum & 0xFFFFFFFFu;
            carry = sum >> 32;
        }
        for (int k = i + 2; carry != 0; ++k) {
            const std::uint64_t sum = limbs[k] + carry;
            limbs[k] = sum & 0xFFFFFFFFu;
            carry = sum >> 32;
        }
    }
    std::wstring digits;
    bool more = true;
    while (more) {
        std::uint64_t rest = 0;
        more = false;
        for (int i = 4; i >= 0; --i) {
            const std::uint64_t part = (rest << 32) | limbs[i];
            limbs[i] = part / 10;
            rest = part % 10;
            more = more || limbs[i] != 0;
        }
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + rest));
    }
    return digits;
}

// The refusal for a page whose BMP bwtally would refuse, whatever its size in pixels.
std::wstring sizeRefusal(std::uint64_t width, std::uint64_t height) {
    if (width <= UINT32_MAX && height <= UINT32_MAX) {
        return decode::bmpSizeRefusal(static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height));
    }
    // 62 + 4 ceil(w / 32) h, exact for pages up to 2^64 pixels a side.
    const std::uint64_t stride = (width / 32 + (width % 32 != 0)) * 4;
    return L"a page of " + std::to_wstring(width) + L" x " + std::to_wstring(height) +
           L" pixels makes a BMP of " + exactDecimal(stride, height, 62) +
           L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
}

// Ghostscript's page at `dpi`: the box rounded up to whole pixels.
std::uint64_t pixelsOf(double points, std::uint64_t dpi) {
    const double pixels = std::ceil(points * static_cast<double>(dpi) / 72);
    return pixels < 18446744073709551615.0 ? static_cast<std::uint64_t>(pixels) : UINT64_MAX;
}

std::wstring tag() {
    static volatile LONG counter = 0;
    std::uint32_t mixed = static_cast<std::uint32_t>(GetCurrentProcessId()) * 2654435761u;
    mixed ^= static_cast<std::uint32_t>(GetTickCount()) * 40503u +
             static_cast<std::uint32_t>(InterlockedIncrement(&counter)) * 2246822519u;
    wchar_t text[16];
    std::swprintf(text, 16, L"%08x", static_cast<unsigned>(mixed));
    return text;
}

// --- Reading Ghostscript's pages from the pipe.

// The next byte of the pipe; false at its end or when stopped.
bool nextByte(Rendering& rendering, std::uint8_t& byte, bool (*stopped)()) {
    if (rendering.at == rendering.buffer.size()) {
        if (stopped()) {
            return false;
        }
        rendering.buffer.resize(1 << 16);
        DWORD got = 0;
        if (!ReadFile(rendering.pages, rendering.buffer.data(),
                      static_cast<DWORD>(rendering.buffer.size()), &got, nullptr) ||
            got == 0) {
            rendering.buffer.clear();
            rendering.at = 0;
            return false;
        }
        rendering.buffer.resize(got);
        rendering.at = 0;
    }
    byte = rendering.buffer[rendering.at++];
    return true;
}

bool isSpace(std::uint8_t byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// A binary PGM's header: its four fields (the magic, the width, the height, the largest
// value), comments skipped; the one blank after the last field taken. Returns the fields
// read, 0 at the end of the output.
int readHeader(Rendering& rendering, std::string (&fields)[4], bool (*stopped)()) {
    int count = 0;
    std::uint8_t byte = 0;
    while (count < 4) {
        if (!nextByte(rendering, byte, stopped)) {
            return count;
        }
        if (byte == '#') {
            while (byte != '\n' && nextByte(rendering, byte, stopped)) {
            }
        } else if (!isSpace(byte)) {
            std::string word(1, static_cast<char>(byte));
            while (nextByte(rendering, byte, stopped) && !isSpace(byte)) {
                word += static_cast<char>(byte);
            }
            fields[count++] = word;
        }
    }
    return count;
}

// A header field as a whole number (saturated); false for anything else.
bool wholeNumber(const std::string& text, std::uint64_t& value) {
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value < UINT64_MAX / 10 ? value * 10 + static_cast<unsigned>(c - '0') : UINT64_MAX;
    }
    return !text.empty();
}

} // namespace

std::wstring findGhostscript() {
    std::wstring program = onPath();
    if (!program.empty()) {
        return program;
    }
    Newest newest;
    fromRegistry(newest);
    if (newest.program.empty()) {
        fromProgramFiles(newest);
    }
    return newest.program;
}

std::wstring openDocument(const std::wstring& path, facts::Kind kind, std::uint64_t dpi,
                          Document& document) {
    document.dpi = dpi;
    document.ghostscript = findGhostscript();
    if (document.ghostscript.empty()) {
        return kMissing;
    }
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    std::wstring folder;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        folder = withSeparator(std::wstring(temporary, length)) + L"bwtally-tobmp-" + tag();
        error = CreateDirectoryW(folder.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        return L"cannot make a folder for Ghostscript in " + std::wstring(temporary, length);
    }
    document.scratch = folder;
    const std::wstring source = kind == facts::Kind::Pdf ? L"source.pdf" : L"source.ps";
    const std::wstring copy = withSeparator(folder) + source;
    if (!CreateHardLinkW(copy.c_str(), path.c_str(), nullptr) &&
        !CopyFileW(path.c_str(), copy.c_str(), TRUE)) {
        return L"cannot give it to Ghostscript in " + folder;
    }
    std::string text;
    std::wstring refusal;
    if (kind == facts::Kind::PostScript) {
        document.pdf = L"document.pdf";
        if (!run(document,
                 {L"-q", L"-dSAFER", L"-dBATCH", L"-dNOPAUSE", L"-sDEVICE=pdfwrite",
                  L"-sOutputFile=" + document.pdf, L"-f", source},
                 text, refusal)) {
            return refusal;
        }
        text.clear();
    } else {
        document.pdf = source;
    }
    if (!run(document,
             {L"-q", L"-dSAFER", L"-dBATCH", L"-dNOPAUSE", L"-dNODISPLAY", L"-dPDFINFO", L"-f",
              document.pdf},
             text, refusal)) {
        return refusal;
    }
    if (!pageBoxes(text, document.boxes)) {
        return L"Ghostscript gave no page sizes for it (Ghostscript 9.56 or later tells them)";
    }
    for (const Box& box : document.boxes) {
        refusal = sizeRefusal(pixelsOf(box.width, dpi), pixelsOf(box.height, dpi));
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
    const std::wstring folder = withSeparator(document.scratch);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileW((folder + found.cFileName).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(document.scratch.c_str());
    document.scratch.clear();
}

std::wstring startRendering(const Document& document, std::uint32_t first, std::uint32_t last,
                            Rendering& rendering) {
    rendering.errors = withSeparator(document.scratch) + L"errors.txt";
    HANDLE ours = INVALID_HANDLE_VALUE, theirs = INVALID_HANDLE_VALUE;
    const HANDLE errors = openForChild(rendering.errors, true);
    bool started = errors != INVALID_HANDLE_VALUE && CreatePipe(&ours, &theirs, nullptr, 1 << 20);
    started = started && start(document,
                               {L"-q", L"-dSAFER", L"-dBATCH", L"-dNOPAUSE", L"-sDEVICE=pgmraw",
                                L"-r" + std::to_wstring(document.dpi), L"-dTextAlphaBits=1",
                                L"-dGraphicsAlphaBits=1", L"-dFirstPage=" + std::to_wstring(first),
                                L"-dLastPage=" + std::to_wstring(last), L"-sOutputFile=-",
                                L"-sstdout=%stderr", L"-f", document.pdf},
                               theirs, errors, rendering.process);
    for (const HANDLE handle : {errors, theirs}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle); // Ghostscript holds its own
        }
    }
    if (!started) {
        if (ours != INVALID_HANDLE_VALUE) {
            CloseHandle(ours);
        }
        return L"Ghostscript can't be run (" + document.ghostscript + L")";
    }
    rendering.pages = ours;
    return L"";
}

bool nextPage(Rendering& rendering, const Document& document, decode::Page& page,
              std::wstring& reason, bool (*stopped)()) {
    std::string fields[4];
    const int read = readHeader(rendering, fields, stopped);
    if (read == 0 || stopped()) {
        return false;
    }
    std::uint64_t width = 0, height = 0, largest = 0;
    if (read < 4) {
        reason = L"Ghostscript's output ended inside a page";
        return false;
    }
    if (fields[0] != "P5" || !wholeNumber(fields[1], width) || !wholeNumber(fields[2], height) ||
        !wholeNumber(fields[3], largest)) {
        reason = L"Ghostscript's output is not the grey pages asked for";
        return false;
    }
    reason = sizeRefusal(width, height);
    if (!reason.empty()) {
        return false;
    }
    if (largest != 255) {
        reason = L"Ghostscript gave grey of " + std::to_wstring(largest) + L" levels, not 256";
        return false;
    }
    const std::size_t stride = (static_cast<std::size_t>(width) + 7) / 8;
    auto* bits = static_cast<std::uint8_t*>(std::calloc(stride * height + 1, 1));
    if (bits == nullptr) {
        reason = L"not enough memory for a page of " + std::to_wstring(width) + L" x " +
                 std::to_wstring(height) + L" pixels";
        return false;
    }
    page.bits = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), stride,
                 bits};
    page.orientation = 1;
    const std::int32_t perMetre = facts::perMetre(static_cast<double>(document.dpi));
    page.resolution = {perMetre, perMetre};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t grey = 0;
            if (!nextByte(rendering, grey, stopped)) {
                if (!stopped()) {
                    reason = L"Ghostscript's output ended inside a page";
                }
                return false;
            }
            if (!rule::blackGrey8(grey)) {
                rule::setWhite(page.bits, x, y);
            }
        }
    }
    return true;
}

std::wstring finishRendering(Rendering& rendering, bool abandon) {
    if (rendering.pages != INVALID_HANDLE_VALUE) {
        CloseHandle(rendering.pages); // what Ghostscript writes past the pages wanted fails
        rendering.pages = INVALID_HANDLE_VALUE;
    }
    if (endedWith(rendering.process, abandon) == 0 || abandon) {
        return L"";
    }
    std::string text;
    readWhole(rendering.errors, text);
    std::wstring told = words(fromUtf8(text));
    if (told.size() > 200) {
        told = told.substr(told.size() - 200);
    }
    return L"Ghostscript failed on it" + (told.empty() ? L"" : L" (" + told + L")");
}

} // namespace document
