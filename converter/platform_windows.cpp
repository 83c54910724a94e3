// platform_windows.cpp - platform.h on Windows.
//
// Names are UTF-16 as wmain and the system hold them; the readers take them as WTF-8 (UTF-8
// that also carries the lone surrogates a Windows name may hold) and open them through
// their UTF-16 form again (openForReading, wideName). Text goes to a console as UTF-16, to
// a pipe or a file in the console's code page (the ANSI one without a console), each line
// ended by CR LF. A page's temporary is the Python converter's hidden ".NAME.XXXXXXXX.tmp"
// beside its output, renamed into place. Ctrl-C, Ctrl-Break and the console's closing are
// stops; at a closing, Windows ends the process once the handler returns, so the handler
// waits (up to 4 s) for the run to end first.
//
// Ghostscript is started by CreateProcessW on a command line quoted as Windows programs
// read theirs, in our folder, TEMP and TMP pointing there; our handles are made
// inheritable only while it is started, under a lock, so that a Ghostscript started by
// another thread never holds our end of a pipe. Its standard output is a named pipe whose
// our end is read overlapped, so that a stop is seen while it is quiet; TerminateProcess
// ends it.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace platform {
namespace {

constexpr int kStopSignal = 2; // SIGINT's number: a stopped run ends with 130, as Python's
constexpr DWORD kPollMilliseconds = 100; // a wait on Ghostscript before `stopped` is asked

bool outputWasOpen = true;
bool errorWasOpen = true;
std::atomic<int> firstStop{0};
std::atomic<std::uint32_t> nameCounter{0};
HANDLE runEnded = nullptr; // set at exit, for a closing console's handler to wait on
// Handles are inheritable only while one program is started, under this lock.
SRWLOCK startingLock = SRWLOCK_INIT;

// --- Names: UTF-16 and WTF-8.

std::string toWtf8(const std::wstring& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = static_cast<std::uint16_t>(text[i]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) +
                   (static_cast<std::uint16_t>(text[++i]) - 0xDC00);
        }
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            bytes += static_cast<char>(0xC0 | code >> 6);
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) { // a lone surrogate too: WTF-8's three bytes
            bytes += static_cast<char>(0xE0 | code >> 12);
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | code >> 18);
            bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return bytes;
}

// WTF-8 back to UTF-16; a byte that starts no sequence (none comes from toWtf8) as U+FFFD.
std::wstring fromWtf8(const std::string& bytes) {
    std::wstring text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        const std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        std::uint32_t code = length == 1   ? b
                             : length == 2 ? b & 0x1Fu
                             : length == 3 ? b & 0x0Fu
                                           : b & 0x07u;
        bool whole = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(bytes[i + k]);
            whole = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        if (!whole) {
            text += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            text += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            text += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            text += static_cast<wchar_t>(code);
        }
        i += length;
    }
    return text;
}

std::wstring environmentValue(const wchar_t* name, bool& found) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    found = size != 0;
    if (!found) {
        return L"";
    }
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

std::wstring environmentValue(const wchar_t* name) {
    bool found = false;
    return environmentValue(name, found);
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

std::wstring baseOf(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L"\\/:");
    return separator == std::wstring::npos ? name : name.substr(separator + 1);
}

// os.path.join(folder, name) as Windows' Python joins a folder and a plain name.
std::wstring joinName(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || isSeparator(folder.back()) || folder.back() == L':') {
        return folder + name;
    }
    return folder + L'\\' + name;
}

// Eight characters of tempfile's alphabet, new at each call: the process, the time and a
// count mixed (32-bit wrapping arithmetic); a name taken is tried again.
std::wstring randomTag() {
    static const wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789_";
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint32_t mixed = static_cast<std::uint32_t>(GetCurrentProcessId()) * 2654435761u;
    mixed ^= static_cast<std::uint32_t>(now.QuadPart) * 40503u;
    mixed += (nameCounter.fetch_add(1) + 1) * 2246822519u;
    std::wstring tag;
    for (int i = 0; i < 8; ++i) {
        mixed ^= mixed >> 15;
        mixed *= 2246822519u;
        mixed ^= mixed >> 13;
        tag += kAlphabet[mixed % (sizeof kAlphabet / sizeof kAlphabet[0] - 1)];
    }
    return tag;
}

// ".NAME.XXXXXXXX.tmp" beside `name`, as tempfile.mkstemp names the Python converter's.
std::wstring hiddenBeside(const std::wstring& name, const wchar_t* suffix) {
    const std::size_t separator = name.find_last_of(L"\\/:");
    const std::wstring folder =
        separator == std::wstring::npos ? L"" : name.substr(0, separator + 1);
    return folder + L"." + baseOf(name) + L"." + randomTag() + suffix;
}

// --- The system's words for a failure: the C runtime's for the common ones (as the Python
// converter's messages read), Windows' own for the rest.

std::wstring windowsMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"";
    LocalFree(text);
    // Without the line end and the full stop, as Python trims them.
    while (!message.empty() && (message.back() <= L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = L"Windows error " + std::to_wstring(error);
    }
    return message;
}

HANDLE standardHandle(Stream stream) {
    return GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Whether a standard handle is one: none, or one that no longer is (a descriptor closed
// before Wine started us), fails an empty write, which any open file, pipe or console takes.
bool handleIsOpen(HANDLE handle) {
    DWORD none = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           (WriteFile(handle, "", 0, &none, nullptr) || GetLastError() != ERROR_INVALID_HANDLE);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    int none = 0;
    firstStop.compare_exchange_strong(none, kStopSignal); // the first stop is the one told
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process when this returns: give the clean-up its time first.
        WaitForSingleObject(runEnded, 4000);
    }
    return TRUE;
}

void noteRunEnded() {
    SetEvent(runEnded);
}

struct Start {
    void (*run)(void*);
    void* argument;
};

DWORD WINAPI startRoutine(void* start) {
    const Start begun = *static_cast<Start*>(start);
    std::free(start);
    begun.run(begun.argument);
    return 0;
}

HANDLE handleOf(Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// --- Ghostscript's road.

constexpr const wchar_t* kPrograms[] = {L"gswin64c.exe", L"gswin32c.exe"};

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program in `folder`, gswin64c.exe first; empty when neither is there.
std::wstring programIn(const std::wstring& folder) {
    for (const wchar_t* program : kPrograms) {
        const std::wstring path = joinName(folder, program);
        if (isFile(path)) {
            return path;
        }
    }
    return L"";
}

// Path's folders only (each stripped of its quotes, as the Python converter strips them):
// never the working folder, where a scanned folder's own gswin64c.exe would be run.
std::wstring onPath() {
    const std::wstring path = environmentValue(L"PATH");
    for (const wchar_t* program : kPrograms) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(L';', start);
            end = end == std::wstring::npos ? path.size() : end;
            std::wstring folder = path.substr(start, end - start);
            const std::size_t first = folder.find_first_not_of(L'"');
            folder = first == std::wstring::npos
                         ? L""
                         : folder.substr(first, folder.find_last_not_of(L'"') - first + 1);
            if (!folder.empty() && isFile(joinName(folder, program))) {
                return joinName(folder, program);
            }
            start = end + 1;
        }
    }
    return L"";
}

// A version as its numbers ("10.05.1": 10, 5, 1), compared number by number; none for what
// is no version.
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
            return {};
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
        const std::wstring root = environmentValue(variable);
        if (root.empty()) {
            continue;
        }
        const std::wstring gs = joinName(root, L"gs\\");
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

// Python's tempfile candidates on Windows, in its order: TMPDIR, TEMP, TMP, the user's
// AppData\Local\Temp, the system's Temp, c:\temp, c:\tmp, \temp, \tmp, the working folder.
std::vector<std::wstring> temporaryPlaces() {
    std::vector<std::wstring> places;
    for (const wchar_t* variable : {L"TMPDIR", L"TEMP", L"TMP"}) {
        const std::wstring value = environmentValue(variable);
        if (!value.empty()) {
            places.push_back(value);
        }
    }
    const std::wstring profile = environmentValue(L"USERPROFILE");
    if (!profile.empty()) {
        places.push_back(joinName(profile, L"AppData\\Local\\Temp"));
    }
    const std::wstring system = environmentValue(L"SYSTEMROOT");
    if (!system.empty()) {
        places.push_back(joinName(system, L"Temp"));
    }
    for (const wchar_t* place : {L"c:\\temp", L"c:\\tmp", L"\\temp", L"\\tmp"}) {
        places.push_back(place);
    }
    std::wstring here(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data());
    here.resize(length < here.size() ? length : 0);
    places.push_back(here.empty() ? L"." : here);
    return places;
}

// A name as Python's repr() quotes it in a list: its backslashes doubled.
std::wstring quoted(const std::wstring& name) {
    std::wstring text = L"'";
    for (const wchar_t c : name) {
        text += c == L'\\' ? L"\\\\" : std::wstring(1, c);
    }
    return text + L"'";
}

// An argument as CommandLineToArgvW and the C runtime read it back: quoted when it holds a
// blank or a quote (or is empty), a quote escaped, and the backslashes before one doubled.
std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quotedArgument = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quotedArgument.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quotedArgument += c;
    }
    quotedArgument.append(backslashes * 2, L'\\');
    return quotedArgument + L"\"";
}

// Whether an environment entry ("NAME=value") is the variable `name`, in any case.
bool isVariable(const wchar_t* entry, const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    return _wcsnicmp(entry, name, length) == 0 && entry[length] == L'=';
}

// Our environment with TEMP and TMP our folder (where Ghostscript's own temporaries go, and
// so are removed with it), sorted by name as Windows keeps an environment block.
std::wstring childEnvironment(const std::wstring& folder) {
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
        if (!isVariable(entry, L"TEMP") && !isVariable(entry, L"TMP")) {
            entries.push_back(entry);
        }
    }
    if (block != nullptr) {
        FreeEnvironmentStringsW(block);
    }
    entries.push_back(L"TEMP=" + folder);
    entries.push_back(L"TMP=" + folder);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::wstring& a, const std::wstring& b) {
                         const std::wstring nameA = a.substr(0, a.find(L'=', 1));
                         const std::wstring nameB = b.substr(0, b.find(L'=', 1));
                         return _wcsicmp(nameA.c_str(), nameB.c_str()) < 0;
                     });
    std::wstring joined;
    for (const std::wstring& entry : entries) {
        joined += entry;
        joined += L'\0';
    }
    joined += L'\0';
    return joined;
}

void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(joinName(folder, L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = joinName(folder, name);
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveDirectoryW(path.c_str()); // the link, never what it names
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeTree(path);
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

} // namespace

std::wstring messageOf(const Failure& failure) {
    switch (static_cast<DWORD>(failure.code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return L"No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return L"Permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return L"No space left on device";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return L"Cannot allocate memory";
    default:
        return windowsMessage(static_cast<DWORD>(failure.code));
    }
}

bool isBrokenPipe(const Failure& failure) {
    const auto code = static_cast<DWORD>(failure.code);
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// --- Start-up.

void startUp() {
    outputWasOpen = handleIsOpen(GetStdHandle(STD_OUTPUT_HANDLE));
    errorWasOpen = handleIsOpen(GetStdHandle(STD_ERROR_HANDLE));
    // No dialog for a drive without its disc: the opening fails, and the picture is refused.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::wstring> arguments(int argc, NativeChar** argv) {
    return std::vector<std::wstring>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool environment(const char* name, std::wstring& value) {
    std::wstring wideName;
    for (const char* c = name; *c != '\0'; ++c) {
        wideName += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    bool found = false;
    value = environmentValue(wideName.c_str(), found);
    return found;
}

std::string systemPath(const std::wstring& name) {
    return toWtf8(name);
}

std::wstring nameOf(const std::string& path) {
    return fromWtf8(path);
}

std::vector<std::wstring> expandWildcards(const std::vector<std::wstring>& pictures) {
    std::vector<std::wstring> expanded;
    for (const std::wstring& picture : pictures) {
        if (picture.find_first_of(L"*?") == std::wstring::npos ||
            GetFileAttributesW(picture.c_str()) != INVALID_FILE_ATTRIBUTES) {
            expanded.push_back(picture);
            continue;
        }
        // The files (never folders) the last part matches, in the folder it names, as typed
        // before that part, sorted by name without case (upper case, as Windows compares).
        const std::size_t separator = picture.find_last_of(L"\\/:");
        const std::wstring prefix =
            separator == std::wstring::npos ? L"" : picture.substr(0, separator + 1);
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileExW(picture.c_str(), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                    names.push_back(found.cFileName);
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
            return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                        static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
        });
        if (names.empty()) {
            expanded.push_back(picture); // refused as a missing file
        }
        for (const std::wstring& name : names) {
            expanded.push_back(prefix + name);
        }
    }
    return expanded;
}

// --- Files as the readers open them.

std::FILE* openForReading(const std::string& path) {
    return _wfopen(fromWtf8(path).c_str(), L"rbN"); // N: never inherited by Ghostscript
}

bool seekTo(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool lengthOf(std::FILE* file, std::uint64_t& length) {
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        return false;
    }
    const __int64 end = _ftelli64(file);
    if (end < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(end);
    return true;
}

std::wstring wideName(const std::string& path) {
    return fromWtf8(path);
}

// --- The standard streams.

bool isOpen(Stream stream) {
    return stream == Stream::Output ? outputWasOpen : errorWasOpen;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

// Every byte to `handle`, a gigabyte a call at most (WriteFile counts in 32 bits); a write
// that takes nothing is a full disk, whatever the call says (Wine reports success with no
// error).
bool writeFully(HANDLE handle, const std::uint8_t* bytes, std::size_t count, Failure& failure) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min<std::size_t>(count - done, std::size_t{1} << 30);
        DWORD written = 0;
        if (!WriteFile(handle, bytes + done, static_cast<DWORD>(chunk), &written, nullptr)) {
            failure.code = static_cast<long>(GetLastError());
            return false;
        }
        if (written == 0) {
            failure.code = ERROR_DISK_FULL;
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace

bool writeText(Stream stream, const std::wstring& text, Failure& failure) {
    std::wstring lines;
    for (const wchar_t c : text) {
        if (c == L'\n') {
            lines += L'\r';
        }
        lines += c;
    }
    const HANDLE handle = standardHandle(stream);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        // A console takes UTF-16 as it is.
        DWORD written = 0;
        if (!WriteConsoleW(handle, lines.data(), static_cast<DWORD>(lines.size()), &written,
                           nullptr)) {
            failure.code = static_cast<long>(GetLastError());
            return false;
        }
        return true;
    }
    // A pipe or a file: the console's code page (the ANSI one with no console), a character
    // it lacks as "?".
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) {
        codePage = GetACP();
    }
    if (lines.empty()) {
        return true;
    }
    const DWORD flags = codePage == CP_UTF8 || codePage == CP_UTF7 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size =
        WideCharToMultiByte(codePage, flags, lines.data(), static_cast<int>(lines.size()), nullptr,
                            0, nullptr, nullptr);
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    WideCharToMultiByte(codePage, flags, lines.data(), static_cast<int>(lines.size()), bytes.data(),
                        size, nullptr, nullptr);
    return writeFully(handle, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                      failure);
}

// --- Files.

Identity identityOf(const std::wstring& name) {
    Identity identity;
    const HANDLE handle =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
        identity.known = true;
        identity.device = info.dwVolumeSerialNumber;
        identity.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    }
    CloseHandle(handle);
    return identity;
}

bool sameIdentity(const Identity& a, const Identity& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

// Made absolute and compared as Windows compares names: in any case, "/" as "\".
std::wstring placeOf(const std::wstring& name) {
    std::wstring full(32768, L'\0');
    const DWORD length =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length > 0 && length < full.size() ? length : 0);
    if (full.empty()) {
        full = name;
    }
    for (wchar_t& c : full) {
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    }
    return full;
}

bool lexists(const std::wstring& name) {
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isPlainFile(const std::wstring& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool canOpenToRead(const std::wstring& name, Failure& failure) {
    // A folder fails here too (no backup semantics asked), as Python's open() refuses one.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure.code = static_cast<long>(GetLastError());
        return false;
    }
    CloseHandle(handle);
    return true;
}

unsigned newFileMode() {
    return 0666; // Windows has no modes: every file is read and written by its owner
}

bool makeTemporary(const std::wstring& name, Temporary& temporary, Failure& failure) {
    temporary = Temporary{};
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring path = hiddenBeside(name, L".tmp");
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            temporary.path = path;
            return true;
        }
        error = GetLastError();
    }
    failure.code = static_cast<long>(error);
    return false;
}

bool startWriting(const Temporary& temporary, Writing& writing, Failure& failure) {
    writing = Writing{};
    const HANDLE handle = CreateFileW(temporary.path.c_str(), GENERIC_WRITE, 0, nullptr,
                                      TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure.code = static_cast<long>(GetLastError());
        return false;
    }
    writing.handle = reinterpret_cast<std::intptr_t>(handle);
    writing.own = true;
    return true;
}

bool writeAll(Writing& writing, const std::uint8_t* bytes, std::size_t count, Failure& failure) {
    return writeFully(handleOf(writing.handle), bytes, count, failure);
}

bool finishWriting(Writing& writing, bool ok, Failure& failure) {
    if (writing.own && !CloseHandle(handleOf(writing.handle)) && ok) {
        failure.code = static_cast<long>(GetLastError());
        ok = false;
    }
    writing = Writing{};
    return ok;
}

bool placeTemporary(Temporary& temporary, const std::wstring& name, Failure& failure) {
    if (!MoveFileExW(temporary.path.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        failure.code = static_cast<long>(GetLastError());
        return false;
    }
    temporary = Temporary{};
    return true;
}

void discardTemporary(Temporary& temporary) {
    if (!temporary.path.empty()) {
        DeleteFileW(temporary.path.c_str());
    }
    temporary = Temporary{};
}

bool linkBeside(const std::wstring& name, std::wstring& link) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring beside = hiddenBeside(name, L".tmp.old");
        if (CreateHardLinkW(beside.c_str(), name.c_str(), nullptr)) {
            link = beside;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

bool replaceFile(const std::wstring& from, const std::wstring& to, Failure& failure) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        failure.code = static_cast<long>(GetLastError());
        return false;
    }
    return true;
}

void removeQuietly(const std::wstring& name) {
    DeleteFileW(name.c_str());
}

// --- Stops.

void setUpStops() {
    runEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atexit(noteRunEnded);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int stopSignal() {
    return firstStop.load();
}

bool stopped() {
    return firstStop.load() != 0;
}

int stopStatus(int signal) {
    return 128 + signal;
}

// --- Threads.

bool startThread(Thread& thread, void (*run)(void*), void* argument) {
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr) {
        return false;
    }
    *start = Start{run, argument};
    // 8 MiB of stack reserved, as a Linux thread's.
    thread.handle = CreateThread(nullptr, std::size_t{8} << 20, startRoutine, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread.handle == nullptr) {
        std::free(start);
        return false;
    }
    return true;
}

void joinThread(Thread& thread) {
    WaitForSingleObject(thread.handle, INFINITE);
    CloseHandle(thread.handle);
    thread.handle = nullptr;
}

void lock(Mutex& mutex) {
    AcquireSRWLockExclusive(&mutex.lock);
}

void unlock(Mutex& mutex) {
    ReleaseSRWLockExclusive(&mutex.lock);
}

void wait(Condition& condition, Mutex& mutex) {
    SleepConditionVariableSRW(&condition.condition, &mutex.lock, INFINITE, 0);
}

void wakeAll(Condition& condition) {
    WakeAllConditionVariable(&condition.condition);
}

unsigned processorsToRunOn() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        return 1;
    }
    unsigned count = 0;
    for (; process != 0; process &= process - 1) {
        ++count;
    }
    return count;
}

// --- Ghostscript's process.

std::string findGhostscript() {
    std::wstring program = onPath();
    if (program.empty()) {
        Newest newest;
        fromRegistry(newest);
        if (newest.program.empty()) {
            fromProgramFiles(newest);
        }
        program = newest.program;
    }
    return toWtf8(program);
}

bool makeScratch(std::string& folder, std::wstring& refusal) {
    std::wstring tried; // the places as Python lists them
    for (const std::wstring& place : temporaryPlaces()) {
        std::wstring full(32768, L'\0');
        const DWORD length =
            GetFullPathNameW(place.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        full.resize(length > 0 && length < full.size() ? length : 0);
        DWORD error = ERROR_ALREADY_EXISTS;
        for (int attempt = 0; !full.empty() && attempt < 100 && error == ERROR_ALREADY_EXISTS;
             ++attempt) {
            const std::wstring made = joinName(full, L"bwtally-tobmp-" + randomTag());
            if (CreateDirectoryW(made.c_str(), nullptr)) {
                folder = toWtf8(made);
                return true;
            }
            error = GetLastError();
        }
        tried += (tried.empty() ? L"" : L", ") + quoted(place);
    }
    refusal = L"No usable temporary directory found in [" + tried + L"]";
    return false;
}

void removeFolder(const std::string& folder) {
    removeTree(fromWtf8(folder));
}

std::wstring placeDocument(const std::string& path, const std::string& inside) {
    const std::wstring from = fromWtf8(path), to = fromWtf8(inside);
    // A read-only document is copied, never linked: a link shares the file's read-only
    // attribute, which would keep our folder from being removed; the copy's is ours to clear.
    const DWORD attributes = GetFileAttributesW(from.c_str());
    const bool readOnly =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!readOnly && CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) {
        return L"";
    }
    if (CopyFileW(from.c_str(), to.c_str(), TRUE)) {
        const DWORD kept = attributes & ~FILE_ATTRIBUTE_READONLY;
        if (readOnly) {
            SetFileAttributesW(to.c_str(), kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept);
        }
        return L"";
    }
    const DWORD error = GetLastError();
    // The copy's failure: the document's when it can't be read, else the name of ours.
    const bool readable = GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES;
    return messageOf(Failure{static_cast<long>(error)}) + L" (" + (readable ? to : from) + L")";
}

bool makePipe(Handle& readEnd, Handle& writeEnd, Failure& failure) {
    // A named pipe, so that our end is read overlapped (a wait that sees a stop); its name
    // ours alone: the process, a count and a tag.
    const std::wstring name = L"\\\\.\\pipe\\bwtally-tobmp-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(nameCounter.fetch_add(1)) + L"-" + randomTag();
    const HANDLE ours = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 1 << 20,
        0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) {
        failure.code = static_cast<long>(GetLastError());
        return false;
    }
    const HANDLE theirs =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
        failure.code = static_cast<long>(GetLastError());
        CloseHandle(ours);
        return false;
    }
    readEnd = reinterpret_cast<Handle>(ours);
    writeEnd = reinterpret_cast<Handle>(theirs);
    return true;
}

Handle makeErrorsFile(const std::string& folder, std::string& name, Failure& failure) {
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        const std::wstring path = joinName(fromWtf8(folder), L"errors-" + randomTag());
        name = toWtf8(path);
        const HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return reinterpret_cast<Handle>(file);
        }
        error = GetLastError();
    }
    failure.code = static_cast<long>(error);
    return kNone;
}

void closeHandle(Handle handle) {
    if (handle != kNone) {
        CloseHandle(handleOf(handle));
    }
}

bool startProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder, Handle output, Handle errors, Handle& process,
                  Failure& failure) {
    const std::wstring application = fromWtf8(program), workingFolder = fromWtf8(folder);
    std::wstring line = quoteArgument(application);
    for (const std::string& argument : arguments) {
        line += L" " + quoteArgument(fromWtf8(argument));
    }
    std::wstring environmentBlock = childEnvironment(workingFolder);
    const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = handleOf(output);
    startup.hStdError = handleOf(errors);
    PROCESS_INFORMATION started{};
    AcquireSRWLockExclusive(&startingLock);
    const HANDLE handles[] = {input, handleOf(output), handleOf(errors)};
    for (const HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    const BOOL made = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT, environmentBlock.data(),
                                     workingFolder.c_str(), &startup, &started);
    const DWORD error = made ? ERROR_SUCCESS : GetLastError();
    for (const HANDLE handle : handles) {
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
    ReleaseSRWLockExclusive(&startingLock);
    if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }
    if (!made) {
        failure.code = static_cast<long>(error);
        return false;
    }
    CloseHandle(started.hThread);
    process = reinterpret_cast<Handle>(started.hProcess);
    return true;
}

int waitProgram(Handle process, bool kill) {
    const HANDLE handle = handleOf(process);
    if (kill) {
        TerminateProcess(handle, 1);
    }
    WaitForSingleObject(handle, INFINITE);
    DWORD status = 1;
    if (!GetExitCodeProcess(handle, &status)) {
        status = 1;
    }
    CloseHandle(handle);
    return status == 0 ? 0 : status <= 0x7FFFFFFF ? static_cast<int>(status) : 1;
}

long readSome(Handle from, std::uint8_t* into, std::size_t wanted, bool (*stopped)()) {
    const HANDLE pipe = handleOf(from);
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) {
        return 0;
    }
    OVERLAPPED reading{};
    reading.hEvent = done;
    const auto asked = static_cast<DWORD>(std::min<std::size_t>(wanted, std::size_t{1} << 20));
    DWORD got = 0;
    long result = 0;
    if (ReadFile(pipe, into, asked, nullptr, &reading) || GetLastError() == ERROR_IO_PENDING) {
        for (;;) {
            if (stopped != nullptr && stopped()) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &reading, &got, TRUE); // the cancel done
                result = -1;
                break;
            }
            if (WaitForSingleObject(done, stopped == nullptr ? INFINITE : kPollMilliseconds) ==
                WAIT_OBJECT_0) {
                // The pipe's end (every writer gone) or an error: 0.
                result =
                    GetOverlappedResult(pipe, &reading, &got, FALSE) ? static_cast<long>(got) : 0;
                break;
            }
        }
    }
    CloseHandle(done);
    return result;
}

} // namespace platform
