// bwtally-tobmp.exe: turns the pictures Windows reads (PNG, JPEG, TIFF, GIF, BMP, ICO, and
// WebP, HEIF, AVIF, JPEG XL once Windows' extensions are installed) and the pages of PDF and
// PostScript documents (through Ghostscript) into the 1-bit BMP files that bwtally counts,
// by the same rule, names, messages and bytes as bwtally-tobmp.py.
//
// Each picture is planned (opened, its pages counted and named, every output checked and a
// temporary made beside each), its pages written into the temporaries, then committed: the
// checks made again and each temporary renamed into place. A failure at any step, the
// renames included, or Ctrl-C removes what the picture had written, and puts back a file
// that -f was replacing.
#include "arguments.h"
#include "decode.h"
#include "document.h"

#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr const wchar_t* kProgram = L"bwtally-tobmp";
constexpr const wchar_t* kVersion = L"1.1.0";

// --- Stopping: Ctrl-C and Ctrl-Break end the run, with nothing of the picture under way left.

volatile LONG stopRequested = 0;
HANDLE cleanedUp = nullptr; // set once the temporaries are gone, for a closing console

BOOL WINAPI onConsoleEvent(DWORD event) {
    InterlockedExchange(&stopRequested, 1);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process when this returns: give the clean-up its time first.
        WaitForSingleObject(cleanedUp, 4000);
    }
    return TRUE;
}

bool stopped() {
    return InterlockedCompareExchange(&stopRequested, 0, 0) != 0;
}

// --- Text out: a console gets UTF-16 as it is; a pipe or file gets the console's code
// page (the ANSI one with no console), a character it lacks as "?".

bool writeText(HANDLE handle, const std::wstring& text) {
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        DWORD written = 0;
        return WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written,
                             nullptr) != 0;
    }
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) {
        codePage = GetACP();
    }
    std::string bytes;
    if (!text.empty()) {
        const DWORD flags = codePage == CP_UTF8 || codePage == CP_UTF7 ? 0 : WC_NO_BEST_FIT_CHARS;
        const int size =
            WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                                nullptr, 0, nullptr, nullptr);
        bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()),
                            bytes.data(), size, nullptr, nullptr);
    }
    DWORD written = 0;
    if (bytes.empty()) {
        return true;
    }
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return false;
    }
    if (written < bytes.size()) {
        // A file that took only part of it is a full disk, whatever the call says (Wine
        // reports success with no error).
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

void printError(const std::wstring& line) {
    writeText(GetStdHandle(STD_ERROR_HANDLE), line + L"\r\n");
}

// --- The system's words for a failure: those the C runtime gives for the common ones (as
// the Python converter's messages read), Windows' own for the rest.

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

std::wstring systemMessage(DWORD error) {
    switch (error) {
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
    default:
        return windowsMessage(error);
    }
}

// --- Names.

// The name without its extension: the last dot of the last component, unless only dots
// come before it there (".profile" has none).
std::wstring stemOf(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    const std::size_t start = separator == std::wstring::npos ? 0 : separator + 1;
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || dot < start) {
        return path;
    }
    for (std::size_t i = start; i < dot; ++i) {
        if (path[i] != L'.') {
            return path.substr(0, dot);
        }
    }
    return path;
}

std::vector<std::wstring> outputNames(const std::wstring& picture, std::size_t pages,
                                      const std::wstring* output) {
    if (output != nullptr) {
        return {*output};
    }
    const std::wstring stem = stemOf(picture);
    if (pages == 1) {
        return {stem + L".bmp"};
    }
    std::vector<std::wstring> names;
    for (std::size_t n = 1; n <= pages; ++n) {
        names.push_back(stem + L"-" + std::to_wstring(n) + L".bmp");
    }
    return names;
}

bool exists(const std::wstring& name) {
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isRegularFile(const std::wstring& name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

bool fileIdentity(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle =
        CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return known;
}

std::wstring comparablePath(const std::wstring& name) {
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

// Whether two names reach one file: the same file when both exist (links, a folder that
// ignores case), else the same place once made absolute, in any case.
bool oneFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION infoA{}, infoB{};
    if (fileIdentity(a, infoA) && fileIdentity(b, infoB)) {
        return infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
               infoA.nFileIndexHigh == infoB.nFileIndexHigh &&
               infoA.nFileIndexLow == infoB.nFileIndexLow;
    }
    return comparablePath(a) == comparablePath(b);
}

// The outputs written so far, each found by the file it is (a link to it, another case of
// its name) or by the place its name names: a check costs the same however many pictures
// came before, where comparing with each would make a long run's checks grow as its square.
struct Taken {
    std::vector<std::wstring> names;   // each output written, in order
    std::vector<std::wstring> sources; // the picture each was written from
    std::map<std::tuple<DWORD, DWORD, DWORD>, std::vector<std::size_t>> byFile;
    std::map<std::wstring, std::vector<std::size_t>> byPlace;
};

std::tuple<DWORD, DWORD, DWORD> fileKey(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

void addTaken(Taken& taken, const std::wstring& name, const std::wstring& source) {
    const std::size_t at = taken.names.size();
    taken.names.push_back(name);
    taken.sources.push_back(source);
    BY_HANDLE_FILE_INFORMATION info{};
    if (fileIdentity(name, info)) {
        taken.byFile[fileKey(info)].push_back(at);
    }
    taken.byPlace[comparablePath(name)].push_back(at);
}

// A name as oneFile compares it: the file it is, when there is one, and its place. Told
// once a check: each look at a file is a request to the system (to Wine's server, which
// every thread shares).
struct NameFacts {
    bool identified = false;
    BY_HANDLE_FILE_INFORMATION info{};
    std::wstring place;
};

NameFacts factsOf(const std::wstring& name) {
    NameFacts facts;
    facts.identified = fileIdentity(name, facts.info);
    facts.place = comparablePath(name);
    return facts;
}

// oneFile's answer from what is told of both names.
bool sameFile(const NameFacts& a, const NameFacts& b) {
    if (a.identified && b.identified) {
        return fileKey(a.info) == fileKey(b.info);
    }
    return a.place == b.place;
}

// The earliest output written that is one file with `name`, or none (names.size()): only
// those found by its file or its place are compared, as oneFile compares two names.
std::size_t earlierOutput(const Taken& taken, const std::wstring& name, const NameFacts& facts) {
    std::vector<std::size_t> found;
    if (facts.identified) {
        const auto same = taken.byFile.find(fileKey(facts.info));
        if (same != taken.byFile.end()) {
            found = same->second;
        }
    }
    const auto place = taken.byPlace.find(facts.place);
    if (place != taken.byPlace.end()) {
        found.insert(found.end(), place->second.begin(), place->second.end());
    }
    std::sort(found.begin(), found.end());
    for (const std::size_t at : found) {
        if (oneFile(name, taken.names[at])) {
            return at;
        }
    }
    return taken.names.size();
}

// The refusal of the first output that must not be written, or empty.
std::wstring checkOutputs(const std::wstring& picture, const std::vector<std::wstring>& names,
                          const Taken& taken, bool force) {
    const NameFacts source = factsOf(picture);
    for (const std::wstring& name : names) {
        const NameFacts output = factsOf(name);
        if (sameFile(output, source)) {
            return name + L" is the picture itself, which is never written over";
        }
        const std::size_t earlier = earlierOutput(taken, name, output);
        if (earlier < taken.names.size()) {
            return name + L" was already written from " + taken.sources[earlier];
        }
        if (!force && (output.identified || exists(name))) {
            return name + L" exists (-f replaces it)";
        }
    }
    return L"";
}

std::wstring cannotWrite(const std::wstring& name, DWORD error) {
    return L"cannot write " + name + L": " + systemMessage(error);
}

std::wstring folderOf(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return L".";
    }
    return separator == 0 ? name.substr(0, 1) : name.substr(0, separator + 1);
}

std::wstring baseOf(const std::wstring& name) {
    const std::size_t separator = name.find_last_of(L"\\/");
    return separator == std::wstring::npos ? name : name.substr(separator + 1);
}

// An empty temporary file beside output `name`, made before any page is decoded, so that
// whoever removes the picture's files knows every one of them.
bool makeTemporary(const std::wstring& name, std::wstring& temporary, std::wstring& refusal) {
    static unsigned counter = 0;
    std::wstring folder = folderOf(name);
    if (folder.back() != L'\\' && folder.back() != L'/') {
        folder += L'\\';
    }
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        // Eight characters, as the Python converter's: the process, the time and a count
        // mixed (32-bit wrapping arithmetic), a name taken being tried again.
        std::uint32_t mixed = static_cast<std::uint32_t>(GetCurrentProcessId()) * 2654435761u;
        mixed ^= static_cast<std::uint32_t>(GetTickCount()) * 40503u + ++counter * 2246822519u;
        wchar_t tag[16];
        std::swprintf(tag, 16, L"%08x", static_cast<unsigned>(mixed));
        temporary = folder + L"." + baseOf(name) + L"." + tag + L".tmp";
        const HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            return true;
        }
        error = GetLastError();
    }
    refusal = cannotWrite(name, error);
    return false;
}

void removeQuietly(const std::wstring& path) {
    DeleteFileW(path.c_str());
}

// One page written whole into its temporary file.
bool writePage(const std::wstring& temporary, const decode::Page& page, const std::wstring& name,
               std::wstring& refusal) {
    const HANDLE out = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        refusal = cannotWrite(name, GetLastError());
        return false;
    }
    std::uint32_t width = 0, height = 0;
    rule::shownSize(page.orientation, page.bits.width, page.bits.height, width, height);
    const bool swapped = page.orientation >= 5 && page.orientation <= 8; // as shownSize turns
    const std::int32_t x = swapped ? page.resolution.y : page.resolution.x;
    const std::int32_t y = swapped ? page.resolution.x : page.resolution.y;
    const std::size_t stride = static_cast<std::size_t>(rule::bmpRowStride(width));
    // Rows gathered a megabyte at a time, bottom row first.
    const std::size_t rowsPerWrite =
        stride == 0 ? 1 : ((1u << 20) / stride > 0 ? (1u << 20) / stride : 1);
    std::vector<std::uint8_t> buffer(rule::kBmpPrefixSize + stride * rowsPerWrite);
    rule::bmpPrefix(width, height, x, y, buffer.data());
    std::size_t used = rule::kBmpPrefixSize;
    bool ok = true;
    auto flush = [&]() {
        DWORD written = 0;
        ok = ok && WriteFile(out, buffer.data(), static_cast<DWORD>(used), &written, nullptr) &&
             written == used;
        used = 0;
    };
    for (std::uint32_t row = height; row > 0 && ok; --row) {
        rule::shownRow(page.bits, page.orientation, row - 1, buffer.data() + used, stride);
        used += stride;
        if (used + stride > buffer.size()) {
            flush();
        }
    }
    if (used > 0) {
        flush();
    }
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!CloseHandle(out) && ok) {
        ok = false;
    }
    if (!ok) {
        refusal = cannotWrite(name, error == ERROR_SUCCESS ? ERROR_WRITE_FAULT : error);
    }
    return ok;
}

// --- A picture's road.

struct Plan {
    std::wstring picture;
    std::vector<std::wstring> names;       // the outputs, one a page
    std::vector<std::wstring> temporaries; // one a page
};

void discard(const Plan& plan, std::size_t renamed) {
    for (std::size_t i = renamed; i < plan.temporaries.size(); ++i) {
        removeQuietly(plan.temporaries[i]);
    }
}

// The picture's outputs renamed into place once every check passes again; on a failure
// nothing of it is left, and a file that -f was replacing is put back.
std::wstring commit(const Plan& plan, Taken& taken, bool force) {
    std::wstring refusal = checkOutputs(plan.picture, plan.names, taken, force);
    std::vector<std::wstring> kept(plan.names.size()); // a hard link to each file replaced
    std::size_t placed = 0;
    for (; refusal.empty() && placed < plan.names.size(); ++placed) {
        const std::wstring& name = plan.names[placed];
        const std::wstring& temporary = plan.temporaries[placed];
        if (isRegularFile(name)) {
            const std::wstring link = temporary + L".old";
            if (CreateHardLinkW(link.c_str(), name.c_str(), nullptr)) {
                kept[placed] = link;
            }
        }
        if (!MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            refusal = L"cannot write " + name + L": " + windowsMessage(GetLastError());
            break;
        }
    }
    if (!refusal.empty()) {
        for (std::size_t i = 0; i < placed; ++i) {
            if (!kept[i].empty()) {
                MoveFileExW(kept[i].c_str(), plan.names[i].c_str(), MOVEFILE_REPLACE_EXISTING);
                kept[i].clear();
            } else {
                removeQuietly(plan.names[i]);
            }
        }
        discard(plan, placed);
    }
    for (const std::wstring& link : kept) {
        if (!link.empty()) {
            removeQuietly(link);
        }
    }
    if (refusal.empty()) {
        for (const std::wstring& name : plan.names) {
            addTaken(taken, name, plan.picture);
        }
    }
    return refusal;
}

struct Options {
    std::vector<std::wstring> pictures;
    const std::wstring* output = nullptr; // -o, or null
    std::wstring outputStorage;
    bool force = false;
    LONG jobs = 1;           // pictures converted at a time
    std::uint64_t dpi = 300; // PDF and PostScript pages rendered at
};

// A picture's or a document's pages, as planned.
struct Source {
    decode::Picture picture;
    bool isDocument = false;
    document::Document document; // when isDocument
};

void closeSource(Source& source) {
    decode::closePicture(source.picture);
    document::closeDocument(source.document);
}

// Opens the picture (a document: counts and sizes its pages), names its pages and checks
// them; on success `source` is open.
std::wstring planPicture(IWICImagingFactory* factory, const std::wstring& path,
                         const Options& options, const Taken& taken, Source& source, Plan& plan) {
    if (options.output == nullptr && arguments::endsWithBmp(path)) {
        return L"a .bmp picture is converted only with -o, so that it is never written over";
    }
    std::wstring reason;
    if (!decode::openPicture(factory, path.c_str(), source.picture, reason)) {
        if (reason.empty()) {
            reason = systemMessage(GetLastError()) + L" (" + path + L")";
        }
        return reason;
    }
    std::size_t pages = source.picture.frames.size();
    const facts::Kind kind = source.picture.kind;
    if (kind == facts::Kind::Pdf || kind == facts::Kind::PostScript) {
        decode::closePicture(source.picture);
        source.isDocument = true;
        reason = document::openDocument(path, kind, options.dpi, source.document);
        if (!reason.empty()) {
            return reason;
        }
        pages = source.document.boxes.size();
        if (options.output != nullptr && pages > 1) {
            return L"it has " + std::to_wstring(pages) +
                   L" pages: -o names the output of a one-page picture";
        }
    } else if (options.output != nullptr && pages > 1) {
        return L"it has " + std::to_wstring(pages) +
               L" pages or frames: -o names the output of a one-page picture";
    }
    plan.picture = path;
    plan.names = outputNames(path, pages, options.output);
    reason = checkOutputs(path, plan.names, taken, options.force);
    if (!reason.empty()) {
        return reason;
    }
    for (const std::wstring& name : plan.names) {
        std::wstring temporary;
        if (!makeTemporary(name, temporary, reason)) {
            return reason;
        }
        plan.temporaries.push_back(temporary);
    }
    return L"";
}

// Every page of a document into its temporary, in order, from one run of Ghostscript; the
// refusal, or empty (also when stopped).
std::wstring convertDocumentPages(const document::Document& document, const Plan& plan) {
    const auto pages = static_cast<std::uint32_t>(plan.names.size());
    document::Rendering rendering;
    std::wstring refusal = document::startRendering(document, 1, pages, rendering);
    if (!refusal.empty()) {
        return refusal;
    }
    std::uint32_t done = 0;
    for (; done < pages; ++done) {
        decode::Page page;
        const bool rendered = document::nextPage(rendering, document, page, refusal, stopped);
        const bool written =
            rendered && writePage(plan.temporaries[done], page, plan.names[done], refusal);
        decode::freePage(page);
        if (!written) {
            break;
        }
    }
    const std::wstring failure =
        document::finishRendering(rendering, !refusal.empty() || stopped());
    if (stopped() || !refusal.empty()) {
        return stopped() ? L"" : refusal;
    }
    if (!failure.empty()) {
        return failure;
    }
    if (done < pages) {
        return L"Ghostscript gave " + std::to_wstring(done) + L" of its " + std::to_wstring(pages) +
               L" pages";
    }
    return L"";
}

// Every page into its temporary, in order; the refusal, or empty (also when stopped).
std::wstring convertPages(decode::Picture& picture, const Plan& plan) {
    for (std::uint32_t index = 0; index < plan.names.size(); ++index) {
        decode::Page page;
        std::wstring reason;
        const bool decoded = decode::decodePage(picture, index, page, reason, stopped);
        const bool written =
            decoded && writePage(plan.temporaries[index], page, plan.names[index], reason);
        decode::freePage(page);
        if (!written) {
            return reason.empty() && !stopped() ? L"its page could not be decoded" : reason;
        }
        if (stopped()) {
            return L"";
        }
    }
    return L"";
}

bool printNames(const std::vector<std::wstring>& names) {
    for (const std::wstring& name : names) {
        if (!writeText(GetStdHandle(STD_OUTPUT_HANDLE), name + L"\r\n")) {
            return false;
        }
    }
    return true;
}

// --- Every picture: planned here in the order given, its pages converted by a thread of
// its own (at most `jobs` at a time), then committed and reported here in the order given,
// so that any number of jobs prints and writes what one does.

struct Task {
    Source source;
    Plan plan;
    std::wstring refusal;    // before any page (planning), or from the pages
    HANDLE thread = nullptr; // converting its pages; null for a picture refused when planned
    HANDLE slots = nullptr;  // the semaphore that lets `jobs` tasks run at a time
};

DWORD WINAPI runTask(void* argument) {
    auto* task = static_cast<Task*>(argument);
    WaitForSingleObject(task->slots, INFINITE);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    task->refusal = task->source.isDocument
                        ? convertDocumentPages(task->source.document, task->plan)
                        : convertPages(task->source.picture, task->plan);
    closeSource(task->source);
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    ReleaseSemaphore(task->slots, 1, nullptr);
    return 0;
}

// Waits for the oldest task, then commits and reports it. Returns false when standard
// output failed (`status` then says how).
bool finishOldest(std::vector<Task*>& pending, Taken& taken, const Options& options, int& status) {
    Task* task = pending.front();
    pending.erase(pending.begin());
    if (task->thread != nullptr) {
        WaitForSingleObject(task->thread, INFINITE);
        CloseHandle(task->thread);
    }
    std::wstring refusal = task->refusal;
    if (stopped()) {
        discard(task->plan, 0);
        delete task;
        return true;
    }
    if (refusal.empty()) {
        refusal = commit(task->plan, taken, options.force);
    } else {
        discard(task->plan, 0);
    }
    const std::wstring path = task->plan.picture;
    const std::vector<std::wstring> names = task->plan.names;
    delete task;
    if (!refusal.empty()) {
        printError(std::wstring(kProgram) + L": " + path + L": " + refusal);
        status = 1;
        return true;
    }
    if (!printNames(names)) {
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA &&
            error != ERROR_PIPE_NOT_CONNECTED) {
            // Not a reader gone away: say why the names are missing.
            printError(std::wstring(kProgram) + L": standard output: " + systemMessage(error));
        }
        status = -1;
        return false;
    }
    return true;
}

// The exit status: 0 all converted, 1 any refused, 130 stopped; -1 when standard output
// failed (the caller can't know what was written).
int convertAll(IWICImagingFactory* factory, const Options& options) {
    Taken taken;
    std::vector<Task*> pending; // oldest first
    int status = 0;
    const HANDLE slots = CreateSemaphoreW(nullptr, options.jobs, options.jobs, nullptr);
    bool going = true;
    for (const std::wstring& path : options.pictures) {
        if (stopped() || !going) {
            break;
        }
        auto* task = new Task;
        task->slots = slots;
        task->plan.picture = path;
        task->refusal = planPicture(factory, path, options, taken, task->source, task->plan);
        if (task->refusal.empty()) {
            task->thread = CreateThread(nullptr, 0, runTask, task, 0, nullptr);
            if (task->thread == nullptr) {
                runTask(task); // no thread to be had: the pages converted here
            }
        } else {
            closeSource(task->source);
        }
        pending.push_back(task);
        // Twice the jobs given at most, which bounds the temporaries and the open files;
        // a picture refused before its pages is reported as soon as its turn comes.
        while (going && !pending.empty() &&
               (pending.front()->thread == nullptr ||
                pending.size() >= 2 * static_cast<std::size_t>(options.jobs))) {
            going = finishOldest(pending, taken, options, status);
        }
    }
    while (going && !pending.empty()) {
        going = finishOldest(pending, taken, options, status);
    }
    // Stopped, or standard output failed: every task still out ends, and leaves nothing.
    for (Task* task : pending) {
        if (task->thread != nullptr) {
            WaitForSingleObject(task->thread, INFINITE);
            CloseHandle(task->thread);
        }
        discard(task->plan, 0);
        delete task;
    }
    CloseHandle(slots);
    if (stopped()) {
        return 130;
    }
    return status;
}

// --- The command line, read as the Python converter's (argparse) reads it.

constexpr const wchar_t* kUsage =
    L"usage: bwtally-tobmp [-h] [-o OUT.bmp] [-f] [--dpi N] [-j N] [--version]\r\n"
    L"                     PICTURE [PICTURE ...]\r\n";

constexpr const wchar_t* kHelp =
    L"\r\n"
    L"Writes each PICTURE as the 1-bit BMP that bwtally counts: NAME.bmp beside it (NAME: "
    L"the picture's name without its extension), or NAME-1.bmp to NAME-N.bmp for a picture "
    L"of N pages or frames, and prints each name written, one a line. A picture is "
    L"converted whole or not at all; an output that exists is refused unless -f.\r\n"
    L"\r\n"
    L"positional arguments:\r\n"
    L"  PICTURE         a picture in any format Windows reads (PNG, JPEG, TIFF, GIF,\r\n"
    L"                  BMP with -o, ICO; WebP, HEIF, AVIF, JPEG XL with Windows'\r\n"
    L"                  extensions), or a PDF or PostScript document (through\r\n"
    L"                  Ghostscript)\r\n"
    L"\r\n"
    L"options:\r\n"
    L"  -h, --help      show this help message and exit\r\n"
    L"  -o OUT.bmp      the output of a single one-page picture\r\n"
    L"  -f, --force     replace outputs that exist\r\n"
    L"  --dpi N         the resolution PDF and PostScript pages are rendered at\r\n"
    L"                  (default 300)\r\n"
    L"  -j N, --jobs N  convert N pictures at a time, each in a thread of its own\r\n"
    L"                  (default: the processors it may use), printing what one at a\r\n"
    L"                  time prints\r\n"
    L"  --version       show program's version number and exit\r\n"
    L"\r\n"
    L"The rule: each page or frame as it is shown (GIF frames composited, a photo\r\n"
    L"turned once as its EXIF orientation says; a PNG's or TIFF's 16-bit and float samples at\r\n"
    L"their full depth). With L = 299 R + 587 G + 114 B (a grey pixel g: L = 1000 g) and F the\r\n"
    L"full value of a sample (255, 65535), an opaque pixel\r\n"
    L"is black when 2 L < 1000 F, and a pixel of alpha a (0 to F) when\r\n"
    L"2 (L a + 1000 F (F - a)) < 1000 F F: the pixel over a white page, with no rounding\r\n"
    L"between the steps, so that an 8-bit pixel at luma exactly 127.5 is white. Float samples\r\n"
    L"(0 to 1) in double precision: black when below one half, NaN white. A palette's entries,\r\n"
    L"a transparent colour (PNG's tRNS: alpha 0) and CMYK go through the same rule, CMYK turned\r\n"
    L"into RGB by the embedded ICC profile when there is one (Windows' colour management), else\r\n"
    L"R = (255 - C)(255 - K) / 255 rounded, and so on for G and B. Then a BMP with the 40-byte\r\n"
    L"header, one bit per pixel, black at palette index 0.\r\n"
    L"\r\n"
    L"Exit status: 0 when every picture was converted; 1 when any was refused (one line on "
    L"standard error names it and why; the others are still converted); 2 for a wrong "
    L"command line; 130 when Ctrl-C stopped it, with nothing of the picture under way left.\r\n";

int usageError(const std::wstring& message) {
    writeText(GetStdHandle(STD_ERROR_HANDLE),
              std::wstring(kUsage) + kProgram + L": error: " + message + L"\r\n");
    return 2;
}

// The processors this process may run on (at most 64, what one affinity mask holds).
LONG processorsToRunOn() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        return 1;
    }
    LONG count = 0;
    for (; process != 0; process &= process - 1) {
        ++count;
    }
    return count;
}

// --- Wildcards: Windows' shells hand them to the program, and Windows programs expand them.

bool hasWildcard(const std::wstring& text) {
    return text.find_first_of(L"*?") != std::wstring::npos;
}

// The files (never folders) that the last part of `pattern` matches, in the folder it
// names, as typed before that part, sorted by name without case (ordinal, upper case, as
// Windows compares names); none for a pattern that matches nothing.
std::vector<std::wstring> filesMatching(const std::wstring& pattern) {
    const std::size_t separator = pattern.find_last_of(L"\\/:");
    const std::wstring prefix =
        separator == std::wstring::npos ? L"" : pattern.substr(0, separator + 1);
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            names.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                    static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    });
    for (std::wstring& name : names) {
        name = prefix + name;
    }
    return names;
}

// Each picture with * or ? that names no file, as the files it matches; one that matches
// nothing stays as typed, and is refused as a missing file.
std::vector<std::wstring> expandWildcards(const std::vector<std::wstring>& pictures) {
    std::vector<std::wstring> expanded;
    for (const std::wstring& picture : pictures) {
        const std::vector<std::wstring> matches =
            hasWildcard(picture) && GetFileAttributesW(picture.c_str()) == INVALID_FILE_ATTRIBUTES
                ? filesMatching(picture)
                : std::vector<std::wstring>{};
        if (matches.empty()) {
            expanded.push_back(picture);
        } else {
            expanded.insert(expanded.end(), matches.begin(), matches.end());
        }
    }
    return expanded;
}

// Reads the arguments into `options`, as bwtally-tobmp.py reads them; returns -1 to go on,
// else the exit status.
int parseArguments(int argc, wchar_t** argv, Options& options) {
    const arguments::Parsed parsed =
        arguments::parse(std::vector<std::wstring>(argv + 1, argv + argc));
    switch (parsed.outcome) {
    case arguments::Outcome::Help:
        writeText(GetStdHandle(STD_OUTPUT_HANDLE), std::wstring(kUsage) + kHelp);
        return 0;
    case arguments::Outcome::Version:
        writeText(GetStdHandle(STD_OUTPUT_HANDLE),
                  std::wstring(kProgram) + L" " + kVersion + L"\r\n");
        return 0;
    case arguments::Outcome::UsageError:
        return usageError(parsed.error);
    default:
        break;
    }
    options.pictures = expandWildcards(parsed.options.pictures);
    if (parsed.options.hasOutput) {
        options.outputStorage = parsed.options.output;
        options.output = &options.outputStorage;
        if (options.pictures.size() != 1) {
            return usageError(L"-o names the output of a single picture");
        }
    }
    options.force = parsed.options.force;
    options.dpi = parsed.options.dpi;
    // More threads than this would only wait on each other, and on memory.
    options.jobs = !parsed.options.jobsGiven  ? processorsToRunOn()
                   : parsed.options.jobs < 64 ? static_cast<LONG>(parsed.options.jobs)
                                              : 64;
    return -1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    Options options;
    const int parsed = parseArguments(argc, argv, options);
    if (parsed >= 0) {
        return parsed;
    }
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD none = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE ||
        (!WriteFile(out, "", 0, &none, nullptr) && GetLastError() == ERROR_INVALID_HANDLE)) {
        // None, or one that no longer is (a descriptor closed before Wine started it): an
        // empty write, which any open file, pipe or console takes, tells.
        printError(std::wstring(kProgram) +
                   L": standard output is closed: nowhere to print the names written");
        return 2;
    }
    IWICImagingFactory* factory = nullptr;
    std::wstring reason;
    if (!decode::startImaging(factory, reason)) {
        printError(std::wstring(kProgram) + L": " + reason);
        return 1;
    }
    const int status = convertAll(factory, options);
    SetEvent(cleanedUp);
    factory->Release();
    CoUninitialize();
    return status < 0 ? 1 : status;
}
