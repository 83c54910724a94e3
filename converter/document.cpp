// document.cpp - PDF and PostScript through Ghostscript, run as a program of its own, as the
// Python converter runs it, and watched: a document is a program, and an untrusted one.
//
//   1. Ghostscript is found on PATH ("gs": the first of PATH's folders that holds it as an
//      executable file; never the working folder). On Windows gswin64c.exe or gswin32c.exe
//      on Path, else where its installer recorded it (platform::findGhostscript).
//   2. A folder of ours is made in the temporary folder (mkdtemp), and the document is linked
//      into it (a copy where no link can be made) as source.pdf or source.ps: Ghostscript
//      reads a name that starts with "-" as an option and one that holds "%" as one of its
//      devices (%pipe% runs a command). Ghostscript runs in a folder within ours, "ghostscript",
//      its TMPDIR (TEMP and TMP on Windows) too, so that its own temporaries go where
//      closeDocument removes them. -dSAFER lets a document write files there (its
//      temporaries' folder): the link to the user's document stays outside it, one level up,
//      where nothing the document runs can write through it.
//   3. PostScript is turned into a PDF first (pdfwrite, document.pdf): a PostScript
//      document's pages are known only once it has run. A procedure of ours, set as the page
//      device's EndPage before the document runs, prints a line of ours at each page.
//   4. A procedure of ours opens the PDF with Ghostscript's own PDF operators (runpdfbegin,
//      pdfpagecount, pdfgetpage) and prints, in lines of ours, the count of pages, then each
//      page's MediaBox, Rotate and UserUnit; each page's size in pixels at the dpi asked (the
//      box times its unit, turned, rounded up) is refused now when its BMP would be too big.
//      (The Python converter reads -dPDFINFO's text instead, where the document's own Title
//      and names are printed as they are: a document could tell its pages' sizes there.)
//   5. The pages are rendered in one run (per range of pages asked for) as raw PGM ("P5 W H
//      255", then W x H bytes of grey, top row first) into a pipe, in grey with no
//      anti-aliasing; each is read a band at a time into the page's bits by the grey rule.
//
// A line of ours starts with a mark of 128 random bits, fresh for each run, that no document
// can know: whatever a document makes Ghostscript print, it can't pass for ours. Our
// procedures go to Ghostscript as arguments of "-c", their text in hex ("<...>", joined by
// concatstrings, then "cvx{exec}exec"), which hold no blank: nothing is written for them.
//
// Ghostscript is started through platform.h (posix_spawn on Linux, CreateProcessW on Windows;
// no shell; arguments all ours), its input empty. The runs of steps 3 and 4 print both
// outputs into one pipe, read as they come: our lines taken, the rest counted and only its end
// kept, for the refusal of a run that fails; a rendering's standard error goes to a file of
// ours, of which only the end is read. Every run is watched against the limits (Limits):
// the pages a document may have, the bytes a run may print and write in its folder, and the
// time it may go without giving a page (a page rendered, a page's size told, a page made of
// PostScript). A run past a limit, stopped, or whose page is refused, is killed and waited
// for. Ghostscript's text is read as the Python converter reads it: UTF-8 with each bad
// sequence replaced, its blanks Python's (Unicode's) own.
#ifdef _WIN32
#define _CRT_RAND_S // rand_s: the system's random numbers, for the marks of our lines
#endif

#include "document.h"

#include "arguments.h"
#include "samples.h"

#include "platform.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace document {
namespace {

constexpr const wchar_t* kMissing =
    L"a PDF or PostScript document, which is read through Ghostscript: install it (Debian and "
    L"Fedora: the ghostscript package; Windows: gswin64c from ghostscript.com)";
constexpr const wchar_t* kStopped = L"stopped";
constexpr const wchar_t* kEndedInside = L"Ghostscript's output ended inside a page";
constexpr const wchar_t* kNoSizes =
    L"Ghostscript gave no page sizes for it (Ghostscript 9.56 or later tells them)";
// A PGM header's field, at most: Ghostscript's are a few digits.
constexpr std::size_t kFieldBound = 32;
// The end of a rendering's errors that is read, at most.
constexpr std::size_t kErrorsBound = std::size_t{16} << 20;

// --- The limits' defaults, each far past what a real document needs.

// A real document has at most some thousands of pages (the thickest books, a year of a
// journal), and each page is a BMP file of its own.
constexpr std::uint64_t kPagesLimit = 100000;
// A run prints kilobytes (its warnings) and writes, for PostScript, the PDF it makes and its
// temporaries: megabytes, some hundreds for a long book of photographs.
constexpr std::uint64_t kBytesLimit = std::uint64_t{4} << 30;
// Ghostscript gives a page in seconds, a few minutes at the largest a BMP holds.
constexpr std::uint64_t kSecondsLimit = 600;

// The end of what a run printed that is kept, for the last line of a run that fails:
// Ghostscript's lines are short (a last line longer than this is told from its cut).
constexpr std::size_t kTextTail = std::size_t{1} << 20;
// A line of ours is under 200 bytes: a longer one is none of ours, and is not held whole.
constexpr std::size_t kLineBound = 4096;
// A file in Ghostscript's folder counts as at least this many bytes: a flood of empty files
// reaches the bound too, and the folder stays quick to count.
constexpr std::uint64_t kFileFloor = 65536;
// How often Ghostscript's folder is counted while a run is waited on, in nanoseconds.
constexpr std::int64_t kCountEvery = 500000000;

// --- Text as Python reads it.

// Python's str.isspace(): the blanks of split(), strip() and a pattern's \s.
bool isBlank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The ends of lines of Python's str.splitlines().
bool isLineBreak(wchar_t c) {
    return c == L'\n' || c == L'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

// UTF-8 as Python decodes it with errors="replace": each maximal part of a bad sequence one
// U+FFFD; with `escape`, as it decodes a file's name (errors="surrogateescape"): each byte of
// such a part U+DC00 and the byte, which the driver writes back as that byte.
std::wstring fromUtf8(const std::uint8_t* bytes, std::size_t size, bool escape = false) {
    std::wstring text;
    text.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = bytes[i];
        int more = 0;
        std::uint8_t low = 0x80, high = 0xBF; // the second byte's range
        std::uint32_t code = 0;
        if (b < 0x80) {
            text += static_cast<wchar_t>(b);
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            more = 1, code = b & 0x1Fu;
        } else if (b >= 0xE0 && b <= 0xEF) {
            more = 2, code = b & 0x0Fu;
            low = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
            high = b == 0xED ? 0x9F : 0xBF; // no surrogate
        } else if (b >= 0xF0 && b <= 0xF4) {
            more = 3, code = b & 0x07u;
            low = b == 0xF0 ? 0x90 : 0x80;  // no overlong form
            high = b == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
        } else {
            text += static_cast<wchar_t>(escape ? 0xDC00 + b : 0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool whole = true;
        for (int k = 0; k < more; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
            if (j >= size || bytes[j] < lo || bytes[j] > hi) {
                whole = false;
                break;
            }
            code = code << 6 | (bytes[j] & 0x3Fu);
        }
        if (whole && sizeof(wchar_t) == 2 && code > 0xFFFF) {
            // Windows' wide strings are UTF-16: a pair of surrogates.
            text += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            text += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else if (whole) {
            text += static_cast<wchar_t>(code);
        } else if (!escape) {
            text += static_cast<wchar_t>(0xFFFD);
        } else {
            for (std::size_t k = i; k < j; ++k) {
                text += static_cast<wchar_t>(0xDC00 + bytes[k]);
            }
        }
        i = j; // a bad byte after a start is read again, as a start
    }
    return text;
}

std::wstring fromUtf8(const std::string& bytes) {
    return fromUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
            if (!joined.empty()) {
                joined += L' ';
            }
            joined.append(text, start, i - start);
        }
    }
    return joined;
}

// The last of str.splitlines() that holds more than blanks, stripped.
std::wstring lastLine(const std::wstring& text) {
    std::size_t past = text.size();
    while (past > 0) {
        std::size_t start = past;
        while (start > 0 && !isLineBreak(text[start - 1])) {
            --start;
        }
        std::size_t first = start, end = past;
        while (first < end && isBlank(text[first])) {
            ++first;
        }
        while (end > first && isBlank(text[end - 1])) {
            --end;
        }
        if (end > first) {
            return text.substr(first, end - first);
        }
        past = start == 0 ? 0 : start - 1;
    }
    return L"";
}

// --- The limits, their refusals, and a run watched against them.

std::wstring ascii(const char* text) {
    return std::wstring(text, text + std::strlen(text));
}

// A limit from its environment variable, else its default; false with the refusal for a
// value that is no whole number above 0 (ASCII digits; saturated).
bool limitFrom(const char* variable, std::uint64_t fallback, std::uint64_t& limit,
               std::wstring& refusal) {
    std::wstring value;
    if (!platform::environment(variable, value)) {
        limit = fallback;
        return true;
    }
    std::uint64_t number = 0;
    bool whole = !value.empty();
    for (const wchar_t c : value) {
        if (c < L'0' || c > L'9') {
            whole = false;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - L'0');
        number = number <= (UINT64_MAX - digit) / 10 ? number * 10 + digit : UINT64_MAX;
    }
    if (!whole || number == 0) {
        // The value as Python's repr() shows it: quoted, what is no print escaped (one line).
        refusal = ascii(variable) + L" is " + arguments::pythonRepr(value) +
                  L", not a whole number above 0";
        return false;
    }
    limit = number;
    return true;
}

std::wstring limitsFromEnvironment(Limits& limits) {
    std::wstring refusal;
    if (!limitFrom("BWTALLY_TOBMP_MAX_PAGES", kPagesLimit, limits.pages, refusal) ||
        !limitFrom("BWTALLY_TOBMP_MAX_BYTES", kBytesLimit, limits.bytes, refusal) ||
        !limitFrom("BWTALLY_TOBMP_MAX_SECONDS", kSecondsLimit, limits.seconds, refusal)) {
        return refusal;
    }
    return L"";
}

// "1 page", "2 pages".
std::wstring counted(std::uint64_t count, const wchar_t* thing) {
    return std::to_wstring(count) + L" " + thing + (count == 1 ? L"" : L"s");
}

std::wstring tooManyPages(const std::wstring& told, const Limits& limits) {
    return L"it has " + told + L" pages, more than the " + std::to_wstring(limits.pages) +
           L" a document may have (BWTALLY_TOBMP_MAX_PAGES)";
}

std::wstring tooManyPostScriptPages(const Limits& limits) {
    return L"its PostScript makes more than " + counted(limits.pages, L"page") +
           L", the most a document may have (BWTALLY_TOBMP_MAX_PAGES)";
}

std::wstring tooManyBytes(const Limits& limits) {
    return L"Ghostscript wrote more than " + counted(limits.bytes, L"byte") +
           L" for it, the most it may write (BWTALLY_TOBMP_MAX_BYTES)";
}

std::wstring tooLong(const Limits& limits) {
    return L"Ghostscript ran " + counted(limits.seconds, L"second") +
           L" without giving a page, the longest it may (BWTALLY_TOBMP_MAX_SECONDS)";
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The bytes Ghostscript's folder holds, each file counted as at least kFileFloor, the
// folders in it too (saturated; links never followed). By the system's own calls: the C++
// library's walk of folders would add half a megabyte to the Windows program.
std::uint64_t addBytes(std::uint64_t total, std::uint64_t size) {
    size = size < kFileFloor ? kFileFloor : size;
    return total <= UINT64_MAX - size ? total + size : UINT64_MAX;
}

#ifdef _WIN32
std::uint64_t folderBytes(const std::wstring& folder, int depth) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    std::uint64_t total = 0;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const bool inner = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        total = addBytes(total,
                         inner ? 0 : std::uint64_t{found.nFileSizeHigh} << 32 | found.nFileSizeLow);
        if (inner && depth < 16) {
            total = addBytes(total, folderBytes(folder + L"\\" + name, depth + 1));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return total;
}

std::uint64_t folderBytes(const std::string& folder) {
    return folderBytes(platform::wideName(folder), 0);
}

bool makeFolder(const std::string& folder, platform::Failure& failure) {
    if (CreateDirectoryW(platform::wideName(folder).c_str(), nullptr)) {
        return true;
    }
    failure.code = static_cast<long>(GetLastError());
    return false;
}
#else
std::uint64_t folderBytes(int folder, int depth) {
    DIR* entries = fdopendir(folder);
    if (entries == nullptr) {
        close(folder);
        return 0;
    }
    std::uint64_t total = 0;
    while (const dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat facts {};
        if (fstatat(dirfd(entries), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) {
            total = addBytes(total, 0);
            continue;
        }
        const bool inner = S_ISDIR(facts.st_mode);
        total =
            addBytes(total, S_ISREG(facts.st_mode) ? static_cast<std::uint64_t>(facts.st_size) : 0);
        if (inner && depth < 16) {
            const int within = openat(dirfd(entries), entry->d_name,
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (within >= 0) {
                total = addBytes(total, folderBytes(within, depth + 1));
            }
        }
    }
    closedir(entries);
    return total;
}

std::uint64_t folderBytes(const std::string& folder) {
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return opened < 0 ? 0 : folderBytes(opened, 0);
}

bool makeFolder(const std::string& folder, platform::Failure& failure) {
    if (mkdir(folder.c_str(), 0700) == 0) {
        return true;
    }
    failure.code = errno;
    return false;
}
#endif

void startWatch(Watch& watch, const Document& document, picture::Stopped stopped) {
    watch = Watch{};
    watch.limits = &document.limits;
    watch.folder = document.folder;
    watch.stopped = stopped;
}

// A page given: the time without one starts again.
void gavePage(Watch& watch) {
    watch.idle = 0;
    watch.waitingSince = now();
}

// Whether reading must end now: a stop, or a limit passed (its refusal in `exceeded`).
bool mustEnd(Watch& watch) {
    if (!watch.exceeded.empty()) {
        return true;
    }
    if (watch.stopped != nullptr && watch.stopped()) {
        return true;
    }
    const Limits& limits = *watch.limits;
    const std::int64_t at = now();
    // Nanoseconds, saturated: past 292 years the limit is no limit.
    const std::int64_t longest = limits.seconds > static_cast<std::uint64_t>(INT64_MAX / 1000000000)
                                     ? INT64_MAX
                                     : static_cast<std::int64_t>(limits.seconds) * 1000000000;
    if (watch.idle > longest - (at - watch.waitingSince)) {
        watch.exceeded = tooLong(limits);
    } else if (watch.printed > limits.bytes) {
        watch.exceeded = tooManyBytes(limits);
    } else if (at - watch.countedAt >= kCountEvery) {
        watch.countedAt = at;
        if (folderBytes(watch.folder) > limits.bytes) {
            watch.exceeded = tooManyBytes(limits);
        }
    }
    return !watch.exceeded.empty();
}

// The run this thread is reading, for platform::readSome's poll, which takes no context
// (set only for the length of one read: each thread reads one run at a time).
thread_local Watch* watching = nullptr;

bool watchedEnd() {
    return watching != nullptr && mustEnd(*watching);
}

// platform::readSome, watched: -1 when a stop or a limit ended the wait.
long watchedRead(Watch& watch, platform::Handle from, std::uint8_t* into, std::size_t wanted) {
    const std::int64_t since = now();
    watch.waitingSince = since;
    watching = &watch;
    const long got = mustEnd(watch) ? -1 : platform::readSome(from, into, wanted, watchedEnd);
    watching = nullptr;
    watch.idle += now() - since;
    return got;
}

// At a run's end its folder counted once more: what it wrote last is counted too.
void countAtEnd(Watch& watch) {
    if (watch.exceeded.empty() && folderBytes(watch.folder) > watch.limits->bytes) {
        watch.exceeded = tooManyBytes(*watch.limits);
    }
}

// --- Marks and procedures of ours.

// 128 random bits in hex, fresh for each run.
std::string freshMark() {
    std::uint8_t bits[16] = {};
#ifdef _WIN32
    for (std::size_t i = 0; i < sizeof bits; i += 4) {
        unsigned int random = 0;
        rand_s(&random);
        std::memcpy(bits + i, &random, 4);
    }
#else
    for (std::size_t got = 0; got < sizeof bits;) {
        const ssize_t read = getrandom(bits + got, sizeof bits - got, 0);
        if (read <= 0 && errno != EINTR) {
            break; // no such call (a kernel before 3.17): the clock's bits below, at least
        }
        got += read > 0 ? static_cast<std::size_t>(read) : 0;
    }
#endif
    const auto clock = static_cast<std::uint64_t>(now());
    for (std::size_t i = 0; i < 8; ++i) {
        bits[i] ^= static_cast<std::uint8_t>(clock >> (8 * i));
    }
    static const char kHex[] = "0123456789abcdef";
    std::string mark;
    for (const std::uint8_t b : bits) {
        mark += kHex[b >> 4];
        mark += kHex[b & 15];
    }
    return mark;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// PostScript as arguments of "-c" (after it): its text in hex strings of at most 800 bytes
// (Ghostscript takes an argument of 2,000 characters or so), joined, made a procedure and run.
std::vector<std::string> asArguments(const std::string& code) {
    static const char kHex[] = "0123456789abcdef";
    std::vector<std::string> arguments = {"-c"};
    for (std::size_t at = 0; at < code.size(); at += 800) {
        std::string part = "<";
        for (std::size_t i = at; i < code.size() && i < at + 800; ++i) {
            const auto b = static_cast<std::uint8_t>(code[i]);
            part += kHex[b >> 4];
            part += kHex[b & 15];
        }
        arguments.push_back(part + ">");
        if (at > 0) {
            arguments.push_back("concatstrings");
        }
    }
    arguments.push_back("cvx{exec}exec");
    return arguments;
}

// Set before a PostScript document runs: at each page shown (EndPage's reason 0 or 1, not 2,
// the device put away), a line "MARK page", then the device's own EndPage, which decides.
constexpr const char* kPageHook = R"PS(
<< /EndPage [ { dup 2 ne { (\nMARK page\n) print flush } if } bind
              /exec load currentpagedevice /EndPage get /exec load ] cvx executeonly
>> setpagedevice
)PS";

// The PDF FILE's pages, in lines of ours: "MARK pages N", then for each page "MARK page K"
// and its MediaBox's four numbers, its Rotate and its UserUnit, each a value: "i N" (an
// integer), "r N" (a real, as == prints it: every digit of Ghostscript's single precision),
// or "x" (none, or no number); "nobox" for a MediaBox that is no array of four, "none" for a
// page Ghostscript can't read; "MARK end" last. Each line is printed whole, nothing of the
// PDF's read between its parts. pget takes a key from the page or the pages above it;
// oforce, the old interpreter's, resolves a reference (the new one's values are resolved).
constexpr const char* kPageSizes = R"PS(
/bwtally.page 8 dict def
/bwtally.say { (\nMARK ) print print } bind def
/bwtally.end { (\n) print flush } bind def
/bwtally.force { /oforce where { pop oforce } if } bind def
/bwtally.put {
  dup type /integertype eq { ( i ) print ==only } {
    dup type /realtype eq { ( r ) print ==only } { pop ( x) print } ifelse
  } ifelse
} bind def
/bwtally.value { pget { bwtally.force } { //null } ifelse } bind def
/bwtally.keep { bwtally.page 3 1 roll put } bind def
/bwtally.drop {
  count bwtally.page /depth get sub dup 0 gt { { pop } repeat } { pop } ifelse
} bind def
(FILE) (r) file runpdfbegin
pdfpagecount (pages) bwtally.say dup bwtally.put bwtally.end
1 exch 1 exch {
  /k exch bwtally.keep
  count /depth exch bwtally.keep
  {
    bwtally.page /k get pdfgetpage
    dup /MediaBox bwtally.value
    dup type /arraytype eq {
      dup length 4 eq { [ exch { bwtally.force } forall ] } { pop //null } ifelse
    } { pop //null } ifelse
    /box exch bwtally.keep
    dup /Rotate bwtally.value /rotate exch bwtally.keep
    /UserUnit bwtally.value /unit exch bwtally.keep
  } stopped {
    bwtally.drop
    (page) bwtally.say bwtally.page /k get bwtally.put ( none) print bwtally.end
  } {
    (page) bwtally.say bwtally.page /k get bwtally.put
    bwtally.page /box get dup //null eq { pop ( nobox) print } { { bwtally.put } forall } ifelse
    bwtally.page /rotate get bwtally.put
    bwtally.page /unit get bwtally.put
    bwtally.end
  } ifelse
} for
runpdfend
(end) bwtally.say bwtally.end
)PS";

// --- Our lines' values.

// A number as Python's float() reads the same ASCII (strtod in the "C" locale), whole; false
// for anything else.
bool decimalOf(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
#ifdef _WIN32
    value = __mingw_strtod(text.c_str(), &end); // gdtoa's, correctly rounded; "." always
#else
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    value = strtod_l(text.c_str(), &end, c);
#endif
    return end == text.c_str() + text.size();
}

// One value of a line of ours at `at`: its kind ('i', 'r' or 'x') and its text.
bool valueAt(const std::vector<std::string>& words, std::size_t& at, char& kind,
             std::string& text) {
    if (at >= words.size() || words[at].size() != 1) {
        return false;
    }
    kind = words[at++][0];
    if (kind == 'x') {
        text.clear();
        return true;
    }
    if ((kind != 'i' && kind != 'r') || at >= words.size()) {
        return false;
    }
    text = words[at++];
    return true;
}

// A box's number as the Python converter had it from -dPDFINFO, which prints an integer as
// it is and a real (single precision) with six decimals ("%f"): the real's value rounded to
// millionths (exact: under 1e9 the real times 1e6 is exact in a double, and the quotient of
// that whole number by 1e6 is the double nearest the decimal; from 1e9 a real is whole).
bool sizeValue(char kind, const std::string& text, double& value) {
    if (kind == 'x' || !decimalOf(text, value)) {
        return false;
    }
    if (kind == 'r') {
        const double single = static_cast<float>(value); // the real as Ghostscript holds it
        value = !std::isfinite(single) || std::fabs(single) >= 1e9
                    ? single
                    : std::nearbyint(single * 1e6) / 1e6; // half to even, as printf rounds
    }
    return true;
}

// Whether int(R) % 180 == 90 (Python's modulo: never negative), exact for an integer of any
// length; a real by its whole part, as Ghostscript takes a quadrant of it.
bool quarterTurned(char kind, const std::string& text) {
    if (kind == 'r') {
        double value = 0;
        if (!decimalOf(text, value) || !std::isfinite(value)) {
            return false;
        }
        const auto quadrant = static_cast<long long>(std::fmod(std::trunc(value), 360.0));
        return (quadrant % 180 + 180) % 180 == 90;
    }
    if (kind != 'i') {
        return false;
    }
    std::uint32_t rest = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            rest = (rest * 10 + static_cast<std::uint32_t>(c - '0')) % 180;
        }
    }
    const bool negative = !text.empty() && text[0] == '-';
    return (negative && rest != 0 ? 180 - rest : rest) == 90;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string::npos ? line.size() : end;
        if (stop > at) {
            words.push_back(line.substr(at, stop - at));
        }
        at = stop + 1;
    }
    return words;
}

// The pages' sizes, from the lines of our procedure as they come.
struct PageSizes {
    const Limits* limits = nullptr;
    Watch* watch = nullptr;
    std::vector<Box>* boxes = nullptr;
    bool counted = false; // "pages N" read
    std::uint64_t count = 0;
    bool ended = false; // "end" read
};

std::wstring cannotSize(std::size_t page) {
    return L"Ghostscript can't tell the size of its page " + std::to_wstring(page);
}

// One line of ours; the refusal that ends the run, or empty.
std::wstring takePageSize(PageSizes& sizes, const std::string& line) {
    const std::vector<std::string> words = wordsOf(line);
    if (words.size() == 1 && words[0] == "end") {
        sizes.ended = true;
        return L"";
    }
    std::size_t at = 1;
    char kind = 0;
    std::string number;
    if (words.empty() || !valueAt(words, at, kind, number) || kind != 'i') {
        return kNoSizes; // none of our procedure's forms
    }
    if (words[0] == "pages") {
        // A count's digits, its value saturated.
        std::uint64_t count = 0;
        for (const char c : number) {
            if (c < '0' || c > '9') {
                return kNoSizes;
            }
            const auto digit = static_cast<std::uint64_t>(c - '0');
            count = count <= (UINT64_MAX - digit) / 10 ? count * 10 + digit : UINT64_MAX;
        }
        if (count > sizes.limits->pages) {
            return tooManyPages(ascii(number.c_str()), *sizes.limits);
        }
        sizes.counted = true;
        sizes.count = count;
        // Room ahead for the pages, up to a bound: a limit raised far may not ask for memory.
        sizes.boxes->reserve(static_cast<std::size_t>(count < 65536 ? count : 65536));
        gavePage(*sizes.watch);
        return L"";
    }
    const std::size_t page = sizes.boxes->size() + 1;
    if (words[0] != "page" || !sizes.counted || number != std::to_string(page)) {
        return kNoSizes;
    }
    double corners[4] = {0, 0, 0, 0};
    std::string text;
    for (double& corner : corners) {
        if (!valueAt(words, at, kind, text) || !sizeValue(kind, text, corner)) {
            return cannotSize(page); // "none", "nobox", or a corner that is no number
        }
    }
    char rotateKind = 0, unitKind = 0;
    std::string rotate, unitText;
    if (!valueAt(words, at, rotateKind, rotate) || !valueAt(words, at, unitKind, unitText)) {
        return cannotSize(page);
    }
    double unit = 1;
    if (unitKind != 'x' && !decimalOf(unitText, unit)) {
        return cannotSize(page);
    }
    // abs(float(x1) - float(x0)), then y, as the Python converter measures; times the unit,
    // which Ghostscript applies.
    Box box{std::fabs((corners[2] - corners[0]) * unit),
            std::fabs((corners[3] - corners[1]) * unit)};
    if (quarterTurned(rotateKind, rotate)) {
        std::swap(box.width, box.height);
    }
    sizes.boxes->push_back(box);
    gavePage(*sizes.watch);
    return L"";
}

// --- Whole numbers past 64 bits, for the refusal of a page that large (Python's integers).

using Big = std::vector<std::uint32_t>; // 32-bit limbs, least significant first

Big bigOf(std::uint64_t value) {
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// A whole, finite, non-negative double, exact.
Big bigOfWhole(double value) {
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent); // value = fraction * 2^exponent
    if (exponent <= 64) {
        return bigOf(static_cast<std::uint64_t>(value));
    }
    // The 53 bits of the fraction, then shifted by whole limbs and the bits left.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    Big big(static_cast<std::size_t>(shift / 32) + 3, 0);
    const unsigned bits = static_cast<unsigned>(shift % 32);
    const std::size_t limb = static_cast<std::size_t>(shift / 32);
    big[limb] = static_cast<std::uint32_t>(mantissa << bits); // the low 64 bits of it kept
    big[limb + 1] = static_cast<std::uint32_t>((mantissa << bits) >> 32);
    big[limb + 2] = static_cast<std::uint32_t>(bits == 0 ? 0 : mantissa >> (64 - bits));
    return big;
}

Big multiply(const Big& a, const Big& b) {
    Big product(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0; // each step's sum stays under 2^64
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::uint64_t sum = product[i + j] + std::uint64_t{a[i]} * b[j] + carry;
            product[i + j] = static_cast<std::uint32_t>(sum);
            carry = sum >> 32;
        }
        product[i + b.size()] = static_cast<std::uint32_t>(carry);
    }
    return product;
}

void addSmall(Big& a, std::uint32_t value) {
    std::uint64_t carry = value;
    for (std::size_t i = 0; i < a.size() && carry != 0; ++i) {
        const std::uint64_t sum = a[i] + carry;
        a[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry != 0) {
        a.push_back(static_cast<std::uint32_t>(carry));
    }
}

// a / divisor, in place; the remainder.
std::uint32_t divideSmall(Big& a, std::uint32_t divisor) {
    std::uint64_t rest = 0;
    for (std::size_t i = a.size(); i > 0; --i) {
        const std::uint64_t part = rest << 32 | a[i - 1];
        a[i - 1] = static_cast<std::uint32_t>(part / divisor);
        rest = part % divisor;
    }
    return static_cast<std::uint32_t>(rest);
}

bool isZero(const Big& a) {
    for (const std::uint32_t limb : a) {
        if (limb != 0) {
            return false;
        }
    }
    return true;
}

// Whether a < limit.
bool below(const Big& a, std::uint64_t limit) {
    for (std::size_t i = 2; i < a.size(); ++i) {
        if (a[i] != 0) {
            return false;
        }
    }
    const std::uint64_t low =
        (a.size() > 1 ? std::uint64_t{a[1]} << 32 : 0) | (a.empty() ? 0 : a[0]);
    return low < limit;
}

std::wstring decimal(Big a) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + divideSmall(a, 10)));
    } while (!isZero(a));
    return digits;
}

// The refusal for a page whose BMP bwtally would refuse, whatever its size in pixels: its
// file is 62 + 4 ceil(w / 32) h bytes (exact).
std::wstring sizeRefusal(const Big& width, const Big& height) {
    if (below(width, std::uint64_t{UINT32_MAX} + 1) &&
        below(height, std::uint64_t{UINT32_MAX} + 1)) {
        return picture::bmpSizeRefusal(width[0], height[0]);
    }
    Big stride = width;
    addSmall(stride, 31);
    divideSmall(stride, 32);
    Big size = multiply(stride, bigOf(4));
    size = multiply(size, height);
    addSmall(size, 62);
    if (below(size, 2147483648u)) {
        return L"";
    }
    return L"a page of " + decimal(width) + L" x " + decimal(height) + L" pixels makes a BMP of " +
           decimal(size) + L" bytes, and bwtally counts files under 2 GiB (2147483648 bytes)";
}

// Ghostscript's page at `dpi`, math.ceil(points * dpi / 72): false with Python's refusal
// for a size that is no number.
bool pixelsOf(double points, std::uint64_t dpi, Big& pixels, std::wstring& refusal) {
    const double value = std::ceil(points * static_cast<double>(dpi) / 72);
    if (std::isnan(value)) {
        refusal = L"cannot convert float NaN to integer";
        return false;
    }
    if (std::isinf(value)) {
        refusal = L"cannot convert float infinity to integer";
        return false;
    }
    pixels = bigOfWhole(value);
    return true;
}

// --- Ghostscript's runs, through platform.h: the program started, read and waited for.

// Python's words for a program that can't be started: the system's, and the program.
std::wstring cannotStart(const Document& document, const platform::Failure& failure) {
    return platform::messageOf(failure) + L" (" + platform::nameOf(document.ghostscript) + L")";
}

// What a run prints, read as it comes: each line that starts with the run's mark is ours,
// taken by the run's reader; the rest is Ghostscript's (and the document's), of which only
// the end is kept.
struct Printed {
    std::string mark;      // the run's mark and a blank
    std::string line;      // the line being read, while it may be ours
    bool overlong = false; // the line went past kLineBound: none of ours, passed on as it comes
    std::string tail;      // the end of what was printed, less our lines
};

void keep(Printed& printed, const char* bytes, std::size_t count) {
    printed.tail.append(bytes, count);
    if (printed.tail.size() > 2 * kTextTail) {
        printed.tail.erase(0, printed.tail.size() - kTextTail);
    }
}

// The bytes of a chunk, line by line; `ours` takes each line of ours (less its mark and any
// '\r' at its end: Windows' text output) and gives a refusal that ends the run, or empty.
template <typename Ours>
std::wstring takePrinted(Printed& printed, const char* bytes, std::size_t count, Ours& ours) {
    while (count > 0) {
        const auto* newline = static_cast<const char*>(std::memchr(bytes, '\n', count));
        const std::size_t part = newline == nullptr ? count : std::size_t(newline - bytes);
        if (printed.overlong) {
            keep(printed, bytes, part);
        } else if (printed.line.size() + part > kLineBound) {
            keep(printed, printed.line.data(), printed.line.size());
            keep(printed, bytes, part);
            printed.line.clear();
            printed.overlong = true;
        } else {
            printed.line.append(bytes, part);
        }
        if (newline == nullptr) {
            return L"";
        }
        bytes += part + 1, count -= part + 1;
        std::string& line = printed.line;
        if (!printed.overlong && line.compare(0, printed.mark.size(), printed.mark) == 0) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::wstring refusal = ours(line.substr(printed.mark.size()));
            if (!refusal.empty()) {
                return refusal;
            }
        } else {
            keep(printed, line.data(), line.size());
            keep(printed, "\n", 1);
        }
        line.clear();
        printed.overlong = false;
    }
    return L"";
}

// Runs Ghostscript to its end, both its outputs read as they come into `printed` and `ours`,
// watched. The refusal, or empty: a limit's, `ours`', a stop's ("stopped"), or for a run that
// failed its last line.
template <typename Ours>
std::wstring runToEnd(const Document& document, const std::vector<std::string>& arguments,
                      Printed& printed, Ours& ours, Watch& watch) {
    platform::Handle mine = platform::kNone, theirs = platform::kNone;
    platform::Failure failure;
    if (!platform::makePipe(mine, theirs, failure)) {
        return platform::messageOf(failure);
    }
    platform::Handle process = platform::kNone;
    const bool started = platform::startProgram(document.ghostscript, arguments, document.folder,
                                                theirs, theirs, process, failure);
    platform::closeHandle(theirs); // Ghostscript holds its own: the pipe ends when it does
    if (!started) {
        platform::closeHandle(mine);
        return cannotStart(document, failure);
    }
    std::wstring refusal;
    bool stopped = false;
    std::uint8_t chunk[1 << 16];
    for (;;) {
        const long got = watchedRead(watch, mine, chunk, sizeof chunk);
        if (got <= 0) {
            stopped = got < 0;
            break;
        }
        watch.printed += static_cast<std::uint64_t>(got);
        refusal = takePrinted(printed, reinterpret_cast<const char*>(chunk),
                              static_cast<std::size_t>(got), ours);
        if (!refusal.empty() || mustEnd(watch)) {
            stopped = refusal.empty();
            break;
        }
    }
    platform::closeHandle(mine);
    const bool ended = stopped || !refusal.empty();
    const int status = platform::waitProgram(process, ended);
    if (!ended) {
        countAtEnd(watch);
    }
    if (!watch.exceeded.empty()) {
        return watch.exceeded;
    }
    if (!refusal.empty()) {
        return refusal;
    }
    if (stopped) {
        return kStopped;
    }
    if (status != 0) {
        keep(printed, printed.line.data(), printed.line.size()); // a last line of no end
        // Its blanks made single spaces, as every refusal of the Python converter is told.
        const std::wstring last = words(lastLine(fromUtf8(printed.tail)));
        return L"Ghostscript can't read it" + (last.empty() ? L"" : L" (" + last + L")");
    }
    return L"";
}

// The PostScript document turned into document.pdf, its pages counted as they are made.
std::wstring makePdf(const Document& document, const std::string& source,
                     picture::Stopped stopped) {
    Watch watch;
    startWatch(watch, document, stopped);
    Printed printed;
    const std::string mark = freshMark();
    printed.mark = mark + " ";
    std::string hook = kPageHook;
    replaceAll(hook, "MARK", mark);
    std::uint64_t pages = 0;
    auto ours = [&](const std::string& line) -> std::wstring {
        if (line != "page") {
            return L"";
        }
        if (++pages > document.limits.pages) {
            return tooManyPostScriptPages(document.limits);
        }
        gavePage(watch);
        return L"";
    };
    std::vector<std::string> arguments = {
        "-q",        "-dSAFER",           "-dBATCH",
        "-dNOPAUSE", "-sDEVICE=pdfwrite", "-sOutputFile=" + document.pdf};
    for (const std::string& argument : asArguments(hook)) {
        arguments.push_back(argument);
    }
    arguments.push_back("-f");
    arguments.push_back(source);
    return runToEnd(document, arguments, printed, ours, watch);
}

// Each page's size, by our procedure; the refusal, or empty.
std::wstring sizePages(Document& document, picture::Stopped stopped) {
    Watch watch;
    startWatch(watch, document, stopped);
    Printed printed;
    const std::string mark = freshMark();
    printed.mark = mark + " ";
    std::string procedure = kPageSizes;
    replaceAll(procedure, "MARK", mark);
    replaceAll(procedure, "FILE", document.pdf);
    PageSizes sizes;
    sizes.limits = &document.limits;
    sizes.watch = &watch;
    sizes.boxes = &document.boxes;
    auto ours = [&](const std::string& line) { return takePageSize(sizes, line); };
    std::vector<std::string> arguments = {"-q",          "-dSAFER",
                                          "-dBATCH",     "-dNOPAUSE",
                                          "-dNODISPLAY", "--permit-file-read=" + document.pdf};
    for (const std::string& argument : asArguments(procedure)) {
        arguments.push_back(argument);
    }
    const std::wstring refusal = runToEnd(document, arguments, printed, ours, watch);
    if (!refusal.empty()) {
        return refusal;
    }
    // No pages told (a PDF of none, or one Ghostscript can't open: it tells none either) is
    // refused in the Python converter's words for a PDF of whose pages it was told nothing.
    if (!sizes.counted || !sizes.ended || document.boxes.size() != sizes.count ||
        sizes.count == 0) {
        return kNoSizes;
    }
    return L"";
}

// The last 200 characters of the words of the errors file (Python's ' '.join(text.split())
// [-200:]), read from its end: the end read grows until its words, less the first (which
// may be cut), reach 200 characters, or it is the whole file (or its bound).
std::wstring lastWords(const std::string& path) {
    std::FILE* file = platform::openForReading(path);
    std::uint64_t size = 0;
    if (file == nullptr || !platform::lengthOf(file, size)) {
        if (file != nullptr) {
            std::fclose(file);
        }
        return L"";
    }
    std::wstring told;
    for (std::size_t tail = 1 << 16;; tail *= 2) {
        const std::size_t take = size < tail ? static_cast<std::size_t>(size) : tail;
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(take == 0 ? 1 : take));
        if (bytes == nullptr) {
            break;
        }
        const std::size_t got =
            platform::seekTo(file, size - take) ? std::fread(bytes, 1, take, file) : 0;
        std::wstring text = fromUtf8(bytes, got);
        std::free(bytes);
        const bool whole = take == size;
        if (!whole) {
            std::size_t blank = 0;
            while (blank < text.size() && !isBlank(text[blank])) {
                ++blank;
            }
            text.erase(0, blank);
        }
        told = words(text);
        if (whole || told.size() >= 200 || tail >= kErrorsBound) {
            break;
        }
    }
    std::fclose(file);
    return told.size() > 200 ? told.substr(told.size() - 200) : told;
}

// --- Ghostscript's pages, read from the pipe.

// Makes bytes ready in `buffer`: false at the pipe's end, or when stopped (or past a limit).
bool fill(Rendering& rendering, bool& wasStopped) {
    if (rendering.at < rendering.buffer.size()) {
        return true;
    }
    rendering.buffer.resize(1 << 16);
    rendering.at = 0;
    const long got = watchedRead(rendering.watch, rendering.pages, rendering.buffer.data(),
                                 rendering.buffer.size());
    rendering.buffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    wasStopped = got < 0;
    return got > 0;
}

bool nextByte(Rendering& rendering, std::uint8_t& byte, bool& wasStopped) {
    if (!fill(rendering, wasStopped)) {
        return false;
    }
    byte = rendering.buffer[rendering.at++];
    return true;
}

// `count` bytes into `into`, what is buffered first; false at the pipe's end or when stopped.
bool readExactly(Rendering& rendering, std::uint8_t* into, std::size_t count, bool& wasStopped) {
    while (count > 0) {
        if (rendering.at < rendering.buffer.size()) {
            const std::size_t have = rendering.buffer.size() - rendering.at;
            const std::size_t take = have < count ? have : count;
            std::memcpy(into, rendering.buffer.data() + rendering.at, take);
            rendering.at += take, into += take, count -= take;
            continue;
        }
        const long got = watchedRead(rendering.watch, rendering.pages, into, count);
        if (got <= 0) {
            wasStopped = got < 0;
            return false;
        }
        into += got, count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool isSpace(std::uint8_t byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r'); // bytes.isspace()
}

// A binary PGM's header: its four fields (the magic, the width, the height, the largest
// value), comments skipped; the one blank after the last field taken. The fields read, 0 at
// the end of the output. A field past its bound is cut there (and so read as no number).
int readHeader(Rendering& rendering, std::string (&fields)[4], bool& wasStopped) {
    int count = 0;
    std::uint8_t byte = 0;
    while (count < 4) {
        if (!nextByte(rendering, byte, wasStopped)) {
            return count;
        }
        if (byte == '#') {
            while (byte != '\n' && nextByte(rendering, byte, wasStopped)) {
            }
            if (wasStopped) {
                return count;
            }
        } else if (!isSpace(byte)) {
            std::string word(1, static_cast<char>(byte));
            while (nextByte(rendering, byte, wasStopped) && !isSpace(byte)) {
                if (word.size() <= kFieldBound) {
                    word += static_cast<char>(byte);
                }
            }
            if (wasStopped) {
                return count;
            }
            fields[count++] = word;
        }
    }
    return count;
}

// A header field as a whole number (saturated); false for anything else.
bool wholeNumber(const std::string& text, std::uint64_t& value) {
    value = 0;
    if (text.empty() || text.size() > kFieldBound) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value < UINT64_MAX / 10 ? value * 10 + static_cast<unsigned>(c - '0') : UINT64_MAX;
    }
    return true;
}

// The page's grey, a band at a time, into its bits by the grey rule. False with the refusal
// (empty when stopped).
bool readPage(Rendering& rendering, picture::Page& page, std::wstring& reason) {
    const std::uint32_t width = page.bits.width, height = page.bits.height;
    const std::uint32_t band = picture::bandRows(width, height);
    // Exact in 64 bits; past the address space there is no such band.
    const std::uint64_t bandBytes = std::uint64_t{width} * band;
    auto* samples = static_cast<std::uint8_t*>(
        bandBytes <= SIZE_MAX
            ? std::malloc(bandBytes == 0 ? 1 : static_cast<std::size_t>(bandBytes))
            : nullptr);
    if (samples == nullptr) {
        reason = L"not enough memory";
        return false;
    }
    samples::Layout layout;
    layout.kind = samples::Kind::Grey8;
    bool ok = true;
    for (std::uint32_t top = 0; ok && top < height; top += band) {
        const std::uint32_t rows = height - top < band ? height - top : band;
        bool wasStopped = false;
        ok = readExactly(rendering, samples, std::size_t{width} * rows, wasStopped);
        if (ok) {
            samples::bandToBits(layout, samples, width, top, rows, page.bits);
        } else {
            reason = wasStopped ? rendering.watch.exceeded : kEndedInside;
        }
    }
    std::free(samples);
    return ok;
}

} // namespace

std::wstring openDocument(const std::string& path, facts::Kind kind, std::uint64_t dpi,
                          Document& document, picture::Stopped stopped) {
    document.dpi = dpi;
    document.ghostscript = platform::findGhostscript();
    if (document.ghostscript.empty()) {
        return kMissing;
    }
    std::wstring refusal = limitsFromEnvironment(document.limits);
    if (!refusal.empty()) {
        return refusal;
    }
    if (!platform::makeScratch(document.scratch, refusal)) {
        return refusal;
    }
    document.folder = document.scratch + "/ghostscript";
    platform::Failure failure;
    if (!makeFolder(document.folder, failure)) {
        return platform::messageOf(failure) + L" (" + platform::nameOf(document.folder) + L")";
    }
    const std::string source = kind == facts::Kind::PostScript ? "source.ps" : "source.pdf";
    refusal = platform::placeDocument(path, document.scratch + "/" + source);
    if (!refusal.empty()) {
        return refusal;
    }
    if (kind == facts::Kind::PostScript) {
        document.pdf = "document.pdf";
        refusal = makePdf(document, "../" + source, stopped);
        if (!refusal.empty()) {
            return refusal;
        }
    } else {
        document.pdf = "../" + source;
    }
    refusal = sizePages(document, stopped);
    if (!refusal.empty()) {
        return refusal;
    }
    for (const Box& box : document.boxes) {
        Big width, height;
        if (!pixelsOf(box.width, dpi, width, refusal) ||
            !pixelsOf(box.height, dpi, height, refusal)) {
            return refusal;
        }
        refusal = sizeRefusal(width, height);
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
    // Links never followed: the document's link goes, never what it names.
    platform::removeFolder(document.scratch);
    document.scratch.clear();
}

std::wstring startRendering(const Document& document, std::uint32_t first, std::uint32_t last,
                            Rendering& rendering) {
    std::string errorsName; // one a run: runs go at once
    platform::Failure failure;
    const platform::Handle errors = platform::makeErrorsFile(document.folder, errorsName, failure);
    if (errors == platform::kNone) {
        return platform::messageOf(failure) + L" (" + platform::nameOf(errorsName) + L")";
    }
    rendering.errors = errorsName;
    platform::Handle ours = platform::kNone, theirs = platform::kNone;
    if (!platform::makePipe(ours, theirs, failure)) {
        platform::closeHandle(errors);
        return platform::messageOf(failure);
    }
    platform::Handle process = platform::kNone;
    const bool started = platform::startProgram(
        document.ghostscript,
        {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw",
         "-r" + std::to_string(document.dpi), "-dTextAlphaBits=1", "-dGraphicsAlphaBits=1",
         "-dFirstPage=" + std::to_string(first), "-dLastPage=" + std::to_string(last),
         "-sOutputFile=-", "-sstdout=%stderr", "-f", document.pdf},
        document.folder, theirs, errors, process, failure);
    platform::closeHandle(theirs); // Ghostscript holds its own
    platform::closeHandle(errors);
    if (!started) {
        platform::closeHandle(ours);
        return cannotStart(document, failure);
    }
    rendering.process = process;
    rendering.pages = ours;
    rendering.buffer.clear();
    rendering.at = 0;
    startWatch(rendering.watch, document, nullptr);
    return L"";
}

bool nextPage(Rendering& rendering, const Document& document, picture::Page& page,
              std::wstring& reason, picture::Stopped stopped) {
    reason.clear();
    rendering.watch.stopped = stopped;
    std::string fields[4];
    bool wasStopped = false;
    const int read = readHeader(rendering, fields, wasStopped);
    if (wasStopped || read == 0) {
        reason = wasStopped ? rendering.watch.exceeded : L"";
        return false;
    }
    if (read < 4) {
        reason = kEndedInside;
        return false;
    }
    gavePage(rendering.watch); // the page begins: Ghostscript has drawn it
    std::uint64_t width = 0, height = 0, largest = 0;
    if (fields[0] != "P5" || !wholeNumber(fields[1], width) || !wholeNumber(fields[2], height) ||
        !wholeNumber(fields[3], largest)) {
        reason = L"Ghostscript's output is not the grey pages asked for";
        return false;
    }
    reason = sizeRefusal(bigOf(width), bigOf(height));
    if (!reason.empty()) {
        return false;
    }
    if (largest != 255) {
        reason = L"Ghostscript gave grey of " + std::to_wstring(largest) + L" levels, not 256";
        return false;
    }
    if (!picture::allocatePage(page, static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height))) {
        reason = L"not enough memory";
        return false;
    }
    page.orientation = 1;
    const std::int32_t perMetre = facts::perMetre(static_cast<double>(document.dpi));
    page.resolution = {perMetre, perMetre};
    if (!readPage(rendering, page, reason)) {
        picture::freePage(page);
        return false;
    }
    gavePage(rendering.watch);
    return true;
}

std::wstring finishRendering(Rendering& rendering, bool abandon) {
    if (rendering.pages != platform::kNone) {
        platform::closeHandle(rendering.pages); // what Ghostscript writes past the pages fails
        rendering.pages = platform::kNone;
    }
    rendering.buffer.clear();
    rendering.at = 0;
    if (rendering.process == platform::kNone) {
        return L"";
    }
    const int status = platform::waitProgram(rendering.process, abandon);
    rendering.process = platform::kNone;
    if (abandon) {
        return L"";
    }
    countAtEnd(rendering.watch); // its errors, in its folder, count
    if (!rendering.watch.exceeded.empty()) {
        return rendering.watch.exceeded;
    }
    if (status == 0) {
        return L"";
    }
    const std::wstring told = lastWords(rendering.errors);
    return L"Ghostscript failed on it" + (told.empty() ? L"" : L" (" + told + L")");
}

} // namespace document
