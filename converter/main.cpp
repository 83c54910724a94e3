// main.cpp - bwtally-tobmp's driver: the command line, each picture's road from its name to
// its BMPs, the order in which the pictures are reported, and how a run ends, as the
// Python converter (tobmp/bwtally-tobmp) does each, word for word and file for file.
//
// Each picture is planned on the main thread, in the order given: opened by the reader of
// its kind (a PDF or PostScript document through Ghostscript), its pages counted and named,
// each output checked and given an empty temporary beside it. Its pages are then converted
// by tasks, `-j` at a time on threads of their own (a document's pages in at most `-j` runs
// of Ghostscript, any other picture's in one task, in order, as its reader reads them), each
// page written whole into its temporary. Then, again in the order given, each picture is
// committed: the checks made anew now that the pictures before it are written, each
// temporary put in place, the names printed. A failure at any step, the placing included,
// removes what the picture had written and puts back a file that -f was replacing; a stop
// (SIGINT, SIGTERM, SIGHUP) is noted, every task ends at its next band, and the run ends
// with nothing of a picture under way left, with the status 128 + the signal.
//
// The tasks under way stay under twice the jobs, which bounds the temporaries, the open
// pictures and the memory (each reader decodes a band at a time).
#include "arguments.h"
#include "document.h"
#include "facts.h"
#include "picture.h"
#include "platform.h"
#include "rule.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kProgram = L"bwtally-tobmp";
constexpr const wchar_t* kVersion = L"1.1.0";

// More threads than this would only wait on each other, and on memory.
constexpr std::uint64_t kMostJobs = 64;

// --- Lines out. A refusal's line goes to standard error, or where Python's print sends it
// when the program started without one: to standard output.

void printError(const std::wstring& line) {
    platform::Failure ignored;
    platform::writeText(platform::isOpen(platform::Stream::Error) ? platform::Stream::Error
                                                                  : platform::Stream::Output,
                        line + L"\n", ignored);
}

void say(const std::wstring& line) {
    printError(std::wstring(kProgram) + L": " + line);
}

// --- Help and usage, laid out as argparse lays them out for the terminal's width.

constexpr const wchar_t* kDescription =
    L"Writes each PICTURE as the 1-bit BMP that bwtally counts: NAME.bmp beside it (NAME: the "
    L"picture's name without its extension), or NAME-1.bmp to NAME-N.bmp for a picture of N "
    L"pages or frames, and prints each name written, one a line. A picture is converted whole "
    L"or not at all; an output that exists is refused unless -f.";

constexpr const wchar_t* kEpilog =
    L"The rule: each page or frame as it is shown (GIF and WebP frames composited, a photo\n"
    L"turned once as its EXIF orientation says; a PNG's or TIFF's 16-bit and float samples at\n"
    L"their full depth). With L = 299 R + 587 G + 114 B (a grey pixel g: L = 1000 g) and F the\n"
    L"full value of a sample (255, 65535, 4294967295 for 32-bit integer TIFF), an opaque pixel\n"
    L"is black when 2 L < 1000 F, and a pixel of alpha a (0 to F) when\n"
    L"2 (L a + 1000 F (F - a)) < 1000 F F: the pixel over a white page, with no rounding\n"
    L"between the steps, so that an 8-bit pixel at luma exactly 127.5 is white. Float samples\n"
    L"(0 to 1) in double precision: black when below one half, NaN white. A palette's entries,\n"
    L"a transparent colour (PNG's tRNS: alpha 0) and CMYK go through the same rule, CMYK turned\n"
    L"into RGB by the embedded ICC profile when there is one, else R = (255 - C)(255 - K) / 255\n"
    L"rounded, and so on for G and B. Then a BMP with the 40-byte header, one bit per pixel,\n"
    L"black at palette index 0.\n"
    L"\n"
    L"Exit status: 0 when every picture was converted; 1 when any was refused (one line on "
    L"standard error names it and why; the others are still converted); 2 for a wrong command "
    L"line; 128 + N when signal N stopped it (130 for Ctrl-C), with nothing of the picture "
    L"under way left.";

struct HelpEntry {
    const wchar_t* invocation;
    const wchar_t* help;
};

constexpr HelpEntry kPositionals[] = {
    {L"PICTURE", L"a picture in any format Pillow reads (PNG, JPEG, TIFF, GIF, WebP, BMP with "
                 L"-o, ...)"}};

constexpr HelpEntry kOptionals[] = {
    {L"-h, --help", L"show this help message and exit"},
    {L"-o OUT.bmp", L"the output of a single one-page picture"},
    {L"-f, --force", L"replace outputs that exist"},
    {L"--dpi N", L"the resolution PDF and PostScript pages are rendered at (default 300)"},
    {L"-j N, --jobs N", L"convert N pictures or pages at a time, each in a process of its own "
                        L"(default: the processors it may use), printing what one at a time "
                        L"prints"},
    {L"--version", L"show program's version number and exit"}};

constexpr const wchar_t* kUsageOptionals[] = {L"[-h]",      L"[-o OUT.bmp]", L"[-f]",
                                              L"[--dpi N]", L"[-j N]",       L"[--version]"};
constexpr const wchar_t* kUsagePositionals[] = {L"PICTURE", L"[PICTURE ...]"};

// The width argparse formats for: the terminal's columns (COLUMNS first, as
// shutil.get_terminal_size reads it, else standard output's terminal, else 80), less 2.
std::size_t helpWidth() {
    long columns = 0;
    std::wstring value;
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (platform::environment("COLUMNS", value) &&
        arguments::pythonInt(value, negative, magnitude) && !negative) {
        columns = magnitude > 100000 ? 100000 : static_cast<long>(magnitude);
    }
    if (columns <= 0) {
        columns = platform::terminalColumns();
    }
    if (columns <= 0) {
        columns = 80;
    }
    return columns - 2 > 0 ? static_cast<std::size_t>(columns - 2) : 0;
}

bool isLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// textwrap.wrap(text, width) on one-space text: words broken after a hyphen between
// letters ("one-", "page"), and a word longer than the width cut to it.
std::vector<std::wstring> wrap(const std::wstring& text, std::size_t width) {
    std::vector<std::wstring> chunks;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(L' ', at);
        end = end == std::wstring::npos ? text.size() : end;
        std::size_t start = at;
        for (std::size_t i = at + 2; i + 1 < end; ++i) {
            if (text[i] == L'-' && isLetter(text[i - 1]) && isLetter(text[i - 2]) &&
                isLetter(text[i + 1])) {
                chunks.push_back(text.substr(start, i + 1 - start));
                start = i + 1;
            }
        }
        chunks.push_back(text.substr(start, end - start));
        if (end < text.size()) {
            chunks.push_back(L" ");
        }
        at = end + 1;
    }
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::wstring> lines;
    while (!chunks.empty()) {
        std::wstring line;
        if (chunks.back() == L" " && !lines.empty()) {
            chunks.pop_back();
        }
        while (!chunks.empty() && line.size() + chunks.back().size() <= width) {
            line += chunks.back();
            chunks.pop_back();
        }
        if (!chunks.empty() && chunks.back().size() > width) {
            const std::size_t room = width > line.size() ? width - line.size() : 1;
            line += chunks.back().substr(0, room);
            chunks.back().erase(0, room);
        }
        if (!line.empty() && line.back() == L' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// argparse's _format_usage: "usage: " and the program's parts, wrapped to the width.
std::wstring usageText(std::size_t width) {
    const std::wstring prefix = L"usage: ";
    const std::wstring program = kProgram;
    std::vector<std::wstring> optionals(std::begin(kUsageOptionals), std::end(kUsageOptionals));
    std::vector<std::wstring> positionals(std::begin(kUsagePositionals),
                                          std::end(kUsagePositionals));
    std::wstring whole = program;
    for (const auto* parts : {&optionals, &positionals}) {
        for (const std::wstring& part : *parts) {
            whole += L" " + part;
        }
    }
    if (prefix.size() + whole.size() <= width) {
        return prefix + whole + L"\n";
    }
    const auto linesOf = [&](const std::vector<std::wstring>& parts, const std::wstring& indent,
                             bool prefixed) {
        std::vector<std::wstring> lines;
        std::vector<std::wstring> line;
        std::size_t length = prefixed ? prefix.size() - 1 : indent.size() - 1;
        const auto flush = [&]() {
            std::wstring joined = indent;
            for (std::size_t i = 0; i < line.size(); ++i) {
                joined += (i == 0 ? L"" : L" ") + line[i];
            }
            lines.push_back(joined);
            line.clear();
        };
        for (const std::wstring& part : parts) {
            if (length + 1 + part.size() > width && !line.empty()) {
                flush();
                length = indent.size() - 1;
            }
            line.push_back(part);
            length += part.size() + 1;
        }
        if (!line.empty()) {
            flush();
        }
        if (prefixed && !lines.empty()) {
            lines[0].erase(0, indent.size());
        }
        return lines;
    };
    std::vector<std::wstring> lines;
    if (static_cast<double>(prefix.size() + program.size()) <= 0.75 * static_cast<double>(width)) {
        const std::wstring indent(prefix.size() + program.size() + 1, L' ');
        std::vector<std::wstring> first{program};
        first.insert(first.end(), optionals.begin(), optionals.end());
        lines = linesOf(first, indent, true);
        const std::vector<std::wstring> rest = linesOf(positionals, indent, false);
        lines.insert(lines.end(), rest.begin(), rest.end());
    } else {
        const std::wstring indent(prefix.size(), L' ');
        std::vector<std::wstring> all = optionals;
        all.insert(all.end(), positionals.begin(), positionals.end());
        lines = linesOf(all, indent, false);
        if (lines.size() > 1) {
            lines = linesOf(optionals, indent, false);
            const std::vector<std::wstring> rest = linesOf(positionals, indent, false);
            lines.insert(lines.end(), rest.begin(), rest.end());
        }
        lines.insert(lines.begin(), program);
    }
    std::wstring usage = prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        usage += (i == 0 ? L"" : L"\n") + lines[i];
    }
    return usage + L"\n";
}

// argparse's _format_action for each entry of a section, its help from the help column.
std::wstring sectionText(const wchar_t* heading, const HelpEntry* entries, std::size_t count,
                         std::size_t width) {
    constexpr std::size_t kIndent = 2;
    std::size_t longest = 0;
    for (const HelpEntry& entry : kPositionals) {
        longest = std::max(longest, std::wcslen(entry.invocation) + kIndent);
    }
    for (const HelpEntry& entry : kOptionals) {
        longest = std::max(longest, std::wcslen(entry.invocation) + kIndent);
    }
    const std::size_t mostPosition =
        std::min<std::size_t>(24, std::max<std::size_t>(width > 20 ? width - 20 : 0, 4));
    const std::size_t position = std::min(longest + 2, mostPosition);
    const std::size_t helpColumns =
        std::max<std::size_t>(width > position ? width - position : 0, 11);
    const std::size_t invocationColumns = position > kIndent + 2 ? position - kIndent - 2 : 0;
    std::wstring out = std::wstring(heading) + L":\n";
    for (std::size_t i = 0; i < count; ++i) {
        const std::wstring invocation = entries[i].invocation;
        std::size_t first = 0;
        if (invocation.size() <= invocationColumns) {
            out += std::wstring(kIndent, L' ') + invocation +
                   std::wstring(invocationColumns - invocation.size() + 2, L' ');
        } else {
            out += std::wstring(kIndent, L' ') + invocation + L"\n";
            first = position;
        }
        const std::vector<std::wstring> lines = wrap(entries[i].help, helpColumns);
        for (std::size_t line = 0; line < lines.size(); ++line) {
            out += std::wstring(line == 0 ? first : position, L' ') + lines[line] + L"\n";
        }
    }
    return out;
}

std::wstring helpText() {
    const std::size_t width = helpWidth();
    return usageText(width) + L"\n" + kDescription + L"\n\n" +
           sectionText(L"positional arguments", kPositionals, std::size(kPositionals), width) +
           L"\n" + sectionText(L"options", kOptionals, std::size(kOptionals), width) + L"\n" +
           kEpilog + L"\n";
}

// Help and the version go to standard output, or where argparse sends them without one: to
// standard error. A write that fails is the run's failure, as Python's closing flush
// makes it: 1, told unless the reader went away.
int printAtOnce(const std::wstring& text) {
    if (!platform::isOpen(platform::Stream::Output) && !platform::isOpen(platform::Stream::Error)) {
        return 1; // Python's write to no stream at all fails, and the run with it
    }
    const platform::Stream stream = platform::isOpen(platform::Stream::Output)
                                        ? platform::Stream::Output
                                        : platform::Stream::Error;
    platform::Failure failure;
    if (platform::writeText(stream, text, failure)) {
        return 0;
    }
    if (!platform::isBrokenPipe(failure)) {
        say(platform::messageOf(failure));
    }
    return 1;
}

// argparse's usage and error line, status 2. Without standard error (the program started
// without one), Python's argparse prints the usage to standard output and then fails to
// write its error line: status 1.
int usageError(const std::wstring& message) {
    const std::wstring usage = usageText(helpWidth());
    platform::Failure ignored;
    if (!platform::isOpen(platform::Stream::Error)) {
        if (platform::isOpen(platform::Stream::Output)) {
            platform::writeText(platform::Stream::Output, usage, ignored);
        }
        return 1;
    }
    platform::writeText(platform::Stream::Error, usage + kProgram + L": error: " + message + L"\n",
                        ignored);
    return 2;
}

// --- Names.

// The name without its extension (os.path.splitext): the last dot of the last component,
// unless only dots come before it there (".profile" has none). On Windows a component ends
// at either slash: "v1.2\\scan" has none.
std::wstring stemOf(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(platform::kFolderSeparators);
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

// A name as one_file compares it: the file it is, when there is one, and its place.
struct NameFacts {
    platform::Identity identity;
    std::wstring place;
};

NameFacts factsOf(const std::wstring& name) {
    return {platform::identityOf(name), platform::placeOf(name)};
}

// Whether two names reach one file: the same file when both exist (links), else the same
// place once every link is resolved.
bool sameFile(const NameFacts& a, const NameFacts& b) {
    if (a.identity.known && b.identity.known) {
        return platform::sameIdentity(a.identity, b.identity);
    }
    return a.place == b.place;
}

// The outputs written so far, each found by the file it is or by the place its name names:
// a check costs the same however many pictures came before.
struct Taken {
    std::vector<std::wstring> names;   // each output written, in order
    std::vector<std::wstring> sources; // the picture each was written from
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> byFile;
    std::map<std::wstring, std::vector<std::size_t>> byPlace;
};

void addTaken(Taken& taken, const std::wstring& name, const std::wstring& source) {
    const std::size_t at = taken.names.size();
    taken.names.push_back(name);
    taken.sources.push_back(source);
    const NameFacts facts = factsOf(name);
    if (facts.identity.known) {
        taken.byFile[{facts.identity.device, facts.identity.file}].push_back(at);
    }
    taken.byPlace[facts.place].push_back(at);
}

// The earliest output written that is one file with `name`, or names.size() for none.
std::size_t earlierOutput(const Taken& taken, const NameFacts& facts) {
    std::vector<std::size_t> found;
    const auto place = taken.byPlace.find(facts.place);
    if (place != taken.byPlace.end()) {
        found = place->second;
    }
    if (facts.identity.known) {
        const auto same = taken.byFile.find({facts.identity.device, facts.identity.file});
        if (same != taken.byFile.end()) {
            found.insert(found.end(), same->second.begin(), same->second.end());
        }
    }
    std::sort(found.begin(), found.end());
    for (const std::size_t at : found) {
        if (sameFile(facts, factsOf(taken.names[at]))) {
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
        const std::size_t earlier = earlierOutput(taken, output);
        if (earlier < taken.names.size()) {
            return name + L" was already written from " + taken.sources[earlier];
        }
        if (!force && platform::lexists(name)) {
            return name + L" exists (-f replaces it)";
        }
    }
    return L"";
}

// An OSError on the way to output `name`, told by that name, never a temporary's.
std::wstring cannotWrite(const std::wstring& name, const platform::Failure& failure) {
    return L"cannot write " + name + L": " + platform::messageOf(failure);
}

// --- A page written whole into its temporary: the headers, then its rows bottom first,
// gathered a megabyte at a time.

bool writePage(const platform::Temporary& temporary, const picture::Page& page,
               const std::wstring& name, std::wstring& refusal) {
    platform::Failure failure;
    platform::Writing writing;
    if (!platform::startWriting(temporary, writing, failure)) {
        refusal = cannotWrite(name, failure);
        return false;
    }
    std::uint32_t width = 0, height = 0;
    rule::shownSize(page.orientation, page.bits.width, page.bits.height, width, height);
    const bool swapped = page.orientation >= 5 && page.orientation <= 8; // as shownSize turns
    const std::int32_t x = swapped ? page.resolution.y : page.resolution.x;
    const std::int32_t y = swapped ? page.resolution.x : page.resolution.y;
    const auto stride = static_cast<std::size_t>(rule::bmpRowStride(width));
    const std::size_t rowsPerWrite =
        stride == 0 ? 1 : std::max<std::size_t>((std::size_t{1} << 20) / stride, 1);
    std::vector<std::uint8_t> buffer(rule::kBmpPrefixSize + stride * rowsPerWrite);
    rule::bmpPrefix(width, height, x, y, buffer.data());
    std::size_t used = rule::kBmpPrefixSize;
    bool ok = true;
    for (std::uint32_t row = height; row > 0 && ok; --row) {
        rule::shownRow(page.bits, page.orientation, row - 1, buffer.data() + used, stride);
        used += stride;
        if (used + stride > buffer.size()) {
            ok = platform::writeAll(writing, buffer.data(), used, failure);
            used = 0;
        }
    }
    ok = ok && platform::writeAll(writing, buffer.data(), used, failure);
    if (!platform::finishWriting(writing, ok, failure)) {
        refusal = cannotWrite(name, failure);
        return false;
    }
    return true;
}

// --- A picture's road.

// Set when the run ends for a reason of its own (standard output failed): the tasks under
// way end at their next band, as they do when a stop came.
std::atomic<bool> abandoned{false};

// Polled by the tasks between bands: the run is ending, and their pages are not wanted.
bool tasksEnd() {
    return platform::stopped() || abandoned.load();
}

struct Options {
    std::vector<std::wstring> pictures;
    const std::wstring* output = nullptr; // -o, or null
    std::wstring outputStorage;
    bool force = false;
    std::uint64_t jobs = 1;  // tasks at a time
    std::uint64_t dpi = 300; // PDF and PostScript pages rendered at
};

struct Plan;

// Pages `first` to `last` (from 0, `last` past the end) of a picture, converted in order.
struct Task {
    Plan* plan = nullptr;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool done = false;
    std::wstring outcome; // empty, or the line of its refusal
};

// One picture on its way: in the run's list from before its first file is made until it
// is committed or discarded, so that a stop at any moment finds every file it made.
struct Plan {
    std::wstring picture;
    std::vector<std::wstring> names;              // the outputs, one a page
    std::vector<platform::Temporary> temporaries; // one a page
    std::wstring refusal;                         // refused before any page
    bool isDocument = false;
    picture::Picture source; // a picture's reader, open from planning to its task's end
    bool sourceOpen = false;
    document::Document document; // a document's pages; closed when the plan is done
    bool documentOpen = false;
    std::vector<Task> tasks;
};

void closeSource(Plan& plan) {
    if (plan.sourceOpen) {
        plan.source.reader->close(plan.source);
        plan.sourceOpen = false;
    }
}

void closeDocument(Plan& plan) {
    if (plan.documentOpen) {
        document::closeDocument(plan.document);
        plan.documentOpen = false;
    }
}

// The picture's temporaries removed, but the first `renamed`, which are outputs now; its
// reader and document closed.
void discard(Plan& plan, std::size_t renamed) {
    for (std::size_t i = renamed; i < plan.temporaries.size(); ++i) {
        platform::discardTemporary(plan.temporaries[i]);
    }
    closeSource(plan);
    closeDocument(plan);
}

// Opens the picture (a document: counts and sizes its pages), names its pages, checks them
// and makes their temporaries; the refusal, or empty.
std::wstring planPicture(Plan& plan, const Options& options, const Taken& taken) {
    const std::wstring& path = plan.picture;
    if (options.output == nullptr && arguments::endsWithBmp(path)) {
        return L"a .bmp picture is converted only with -o, so that it is never written over";
    }
    platform::Failure failure;
    if (!platform::canOpenToRead(path, failure)) {
        // reason_of's words: the system's, and the file's name when it has one.
        return platform::messageOf(failure) + (path.empty() ? L"" : L" (" + path + L")");
    }
    const std::string systemPath = platform::systemPath(path);
    std::size_t pages = 0;
    std::wstring reason;
    const bool opened = picture::openPicture(systemPath, plan.source, reason);
    const facts::Kind kind = plan.source.kind;
    if (!opened && reason.empty() && kind != facts::Kind::Pdf && kind != facts::Kind::PostScript) {
        return L"not a picture that Pillow can read"; // gone or unreadable since it was checked
    }
    if (kind == facts::Kind::Pdf || kind == facts::Kind::PostScript) {
        plan.isDocument = true;
        plan.documentOpen = true; // its folder is recorded in it before anything is put there
        reason =
            document::openDocument(systemPath, kind, options.dpi, plan.document, platform::stopped);
        if (!reason.empty()) {
            return reason;
        }
        pages = plan.document.boxes.size();
        if (options.output != nullptr && pages > 1) {
            return L"it has " + std::to_wstring(pages) +
                   L" pages: -o names the output of a one-page picture";
        }
    } else {
        if (!opened) {
            return reason;
        }
        plan.sourceOpen = true;
        pages = plan.source.pages;
        if (options.output != nullptr && pages > 1) {
            return L"it has " + std::to_wstring(pages) +
                   L" pages or frames: -o names the output of a one-page picture";
        }
    }
    plan.names = outputNames(path, pages, options.output);
    reason = checkOutputs(path, plan.names, taken, options.force);
    if (!reason.empty()) {
        return reason;
    }
    for (const std::wstring& name : plan.names) {
        platform::Temporary temporary;
        if (!platform::makeTemporary(name, temporary, failure)) {
            return cannotWrite(name, failure);
        }
        plan.temporaries.push_back(temporary);
    }
    return L"";
}

// A document's pages `first` to `last` from one run of Ghostscript, each into its
// temporary; the refusal, or empty (also when stopped).
std::wstring convertDocumentPages(const Plan& plan, std::uint32_t first, std::uint32_t last) {
    const std::uint32_t pages = last - first;
    document::Rendering rendering;
    std::wstring refusal = document::startRendering(plan.document, first + 1, last, rendering);
    if (!refusal.empty()) {
        return refusal;
    }
    std::uint32_t done = 0;
    for (; done < pages; ++done) {
        picture::Page page;
        const bool rendered = document::nextPage(rendering, plan.document, page, refusal, tasksEnd);
        const bool written = rendered && writePage(plan.temporaries[first + done], page,
                                                   plan.names[first + done], refusal);
        picture::freePage(page);
        if (!written) {
            break;
        }
    }
    const std::wstring failure =
        document::finishRendering(rendering, !refusal.empty() || tasksEnd());
    if (tasksEnd() || !refusal.empty()) {
        return tasksEnd() ? L"" : refusal;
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

// Every page of a picture into its temporary, in order; the refusal, or empty (also when
// stopped). The reader is closed once its pages are done.
std::wstring convertPicturePages(Plan& plan) {
    std::wstring refusal;
    for (std::uint32_t index = 0; index < plan.names.size() && refusal.empty(); ++index) {
        if (tasksEnd()) {
            break;
        }
        picture::Page page;
        bool ok = plan.source.reader->decodePage(plan.source, index, page, refusal, tasksEnd);
        if (ok) {
            std::uint32_t width = 0, height = 0;
            rule::shownSize(page.orientation, page.bits.width, page.bits.height, width, height);
            refusal = picture::bmpSizeRefusal(width, height);
            ok = refusal.empty() &&
                 writePage(plan.temporaries[index], page, plan.names[index], refusal);
        }
        picture::freePage(page);
        if (!ok && refusal.empty() && !tasksEnd()) {
            refusal = L"its page could not be decoded";
        }
        if (!ok) {
            break;
        }
    }
    closeSource(plan);
    return tasksEnd() ? L"" : refusal;
}

void runTask(Task& task) {
    if (tasksEnd()) {
        return; // the run ends: the plan is discarded
    }
    task.outcome = task.plan->isDocument ? convertDocumentPages(*task.plan, task.first, task.last)
                                         : convertPicturePages(*task.plan);
}

// The picture's pages as tasks: a document's in at most `jobs` runs of consecutive pages;
// any other's in one (its reader reads its pages in order).
void makeTasks(Plan& plan, std::uint64_t jobs) {
    const auto pages = static_cast<std::uint32_t>(plan.names.size());
    const std::uint64_t runs = plan.isDocument ? std::min<std::uint64_t>(jobs, pages) : 1;
    for (std::uint64_t k = 0; k < runs; ++k) {
        Task task;
        task.plan = &plan;
        task.first = static_cast<std::uint32_t>(pages * k / runs);
        task.last = static_cast<std::uint32_t>(pages * (k + 1) / runs);
        plan.tasks.push_back(task);
    }
}

// --- The tasks' runner: here, each as it is given (one job, or one task in all), or on
// `jobs` threads of their own, taking the tasks in the order given.

struct Runner {
    bool threaded = false;
    platform::Mutex mutex;
    platform::Condition work;     // a task given, or the end
    platform::Condition finished; // a task done
    std::deque<Task*> queue;
    bool ending = false;
    std::vector<platform::Thread> threads;
    std::size_t most = 1; // threads at most
    std::size_t idle = 0;
};

void workerLoop(void* argument) {
    auto& runner = *static_cast<Runner*>(argument);
    platform::lock(runner.mutex);
    for (;;) {
        ++runner.idle;
        while (runner.queue.empty() && !runner.ending) {
            platform::wait(runner.work, runner.mutex);
        }
        --runner.idle;
        if (runner.queue.empty()) {
            break;
        }
        Task* task = runner.queue.front();
        runner.queue.pop_front();
        platform::unlock(runner.mutex);
        runTask(*task);
        platform::lock(runner.mutex);
        task->done = true;
        platform::wakeAll(runner.finished);
    }
    platform::unlock(runner.mutex);
}

void submit(Runner& runner, Task& task) {
    if (!runner.threaded) {
        runTask(task);
        task.done = true;
        return;
    }
    platform::lock(runner.mutex);
    runner.queue.push_back(&task);
    if (runner.idle < runner.queue.size() && runner.threads.size() < runner.most) {
        platform::Thread thread;
        if (platform::startThread(thread, workerLoop, &runner)) {
            runner.threads.push_back(thread);
        }
    }
    const bool none = runner.threads.empty();
    platform::wakeAll(runner.work);
    platform::unlock(runner.mutex);
    if (none) {
        // No thread to be had: the task runs here.
        platform::lock(runner.mutex);
        runner.queue.erase(std::find(runner.queue.begin(), runner.queue.end(), &task));
        platform::unlock(runner.mutex);
        runTask(task);
        task.done = true;
    }
}

void awaitTasks(Runner& runner, Plan& plan) {
    if (!runner.threaded) {
        return;
    }
    platform::lock(runner.mutex);
    for (const Task& task : plan.tasks) {
        while (!task.done) {
            platform::wait(runner.finished, runner.mutex);
        }
    }
    platform::unlock(runner.mutex);
}

// Every thread ended, once the tasks it took are done (each ends at its next band when
// the run was stopped); the tasks never taken stay undone.
void closeRunner(Runner& runner) {
    if (!runner.threaded) {
        return;
    }
    platform::lock(runner.mutex);
    runner.ending = true;
    runner.queue.clear();
    platform::wakeAll(runner.work);
    platform::unlock(runner.mutex);
    for (platform::Thread& thread : runner.threads) {
        platform::joinThread(thread);
    }
    runner.threads.clear();
}

// The picture's outputs put in place once every check passes again now that the pictures
// before it are written; the refusal, or empty. On any failure nothing of the picture is
// left, and a file that -f was replacing is put back.
std::wstring commit(Plan& plan, Taken& taken, bool force) {
    std::wstring refusal = checkOutputs(plan.picture, plan.names, taken, force);
    for (const Task& task : plan.tasks) {
        if (refusal.empty() && !task.outcome.empty()) {
            refusal = task.outcome;
        }
    }
    std::vector<std::wstring> kept(plan.names.size()); // a hard link to each file replaced
    std::size_t placed = 0;
    for (; refusal.empty() && placed < plan.names.size(); ++placed) {
        const std::wstring& name = plan.names[placed];
        if (platform::isPlainFile(name)) {
            platform::linkBeside(name, kept[placed]);
        }
        platform::Failure failure;
        if (!platform::placeTemporary(plan.temporaries[placed], name, failure)) {
            refusal = cannotWrite(name, failure);
            break;
        }
    }
    if (!refusal.empty()) {
        for (std::size_t i = 0; i < placed; ++i) {
            platform::Failure ignored;
            if (!kept[i].empty()) {
                platform::replaceFile(kept[i], plan.names[i], ignored);
                kept[i].clear();
            } else {
                platform::removeQuietly(plan.names[i]);
            }
        }
        discard(plan, placed);
    }
    for (const std::wstring& link : kept) {
        if (!link.empty()) {
            platform::removeQuietly(link);
        }
    }
    if (refusal.empty()) {
        closeDocument(plan);
        for (const std::wstring& name : plan.names) {
            addTaken(taken, name, plan.picture);
        }
    }
    return refusal;
}

// How the run ends when standard output fails: the reader gone away (nothing more is
// said) or any other failure (told).
enum class Output { Fine, Gone, Lost };

Output printNames(const std::vector<std::wstring>& names, platform::Failure& failure) {
    for (const std::wstring& name : names) {
        if (!platform::writeText(platform::Stream::Output, name + L"\n", failure)) {
            return platform::isBrokenPipe(failure) ? Output::Gone : Output::Lost;
        }
    }
    return Output::Fine;
}

struct Run {
    const Options& options;
    Taken taken;
    std::deque<Plan*> pending; // planned pictures, oldest first: what a stop removes
    Runner runner;
    bool runnerStarted = false;
    std::uint64_t inFlight = 0;
    int status = 0;
    Output output = Output::Fine;
    platform::Failure outputFailure;
};

// The oldest picture reported: its refusal, or its tasks awaited and it committed. False
// when the run ends here (stopped, or standard output failed).
bool finishOldest(Run& run) {
    Plan* plan = run.pending.front();
    if (plan->refusal.empty()) {
        awaitTasks(run.runner, *plan);
        run.inFlight -= plan->tasks.size();
    }
    if (platform::stopped()) {
        return false; // discarded with the rest
    }
    run.pending.pop_front();
    std::wstring refusal = plan->refusal;
    if (refusal.empty()) {
        refusal = commit(*plan, run.taken, run.options.force);
    }
    const std::wstring path = plan->picture;
    const std::vector<std::wstring> names = plan->names;
    delete plan;
    if (!refusal.empty()) {
        say(path + L": " + refusal);
        run.status = 1;
        return !platform::stopped();
    }
    run.output = printNames(names, run.outputFailure);
    if (run.output != Output::Fine) {
        abandoned = true;
    }
    return run.output == Output::Fine && !platform::stopped();
}

void startRunner(Run& run, bool many) {
    run.runnerStarted = true;
    const std::uint64_t jobs = many ? run.options.jobs : 1;
    run.runner.threaded = jobs > 1;
    run.runner.most = static_cast<std::size_t>(jobs);
}

// Converts every picture; the exit status.
int convertAll(const Options& options) {
    Run run{options, {}, {}, {}, false, 0, 0, Output::Fine, {}};
    bool going = !platform::stopped();
    for (std::size_t at = 0; going && at < options.pictures.size(); ++at) {
        auto* plan = new Plan;
        plan->picture = options.pictures[at];
        run.pending.push_back(plan); // before its first file is made
        plan->refusal = planPicture(*plan, options, run.taken);
        if (platform::stopped()) {
            break; // a refusal made by the stop itself (a document's Ghostscript) is none
        }
        if (!plan->refusal.empty()) {
            discard(*plan, 0);
        } else {
            makeTasks(*plan, options.jobs);
            if (!run.runnerStarted) {
                startRunner(run, options.pictures.size() > 1 || plan->tasks.size() > 1);
            }
            for (Task& task : plan->tasks) {
                ++run.inFlight;
                submit(run.runner, task);
            }
        }
        // Pictures refused before their pages, and those done, are reported in turn; the
        // tasks given stay under twice the jobs, which bounds the temporaries.
        while (going && !run.pending.empty() &&
               (!run.pending.front()->refusal.empty() || run.inFlight >= 2 * options.jobs)) {
            going = finishOldest(run);
        }
        going = going && !platform::stopped();
    }
    while (going && !run.pending.empty()) {
        going = finishOldest(run);
    }
    // The threads end before the files are removed: none writes after.
    closeRunner(run.runner);
    for (Plan* plan : run.pending) {
        discard(*plan, 0);
        delete plan;
    }
    if (platform::stopped()) {
        return platform::stopStatus(platform::stopSignal());
    }
    if (run.output == Output::Lost) {
        // The caller can't know what was written: the run failed, and says why.
        say(L"standard output: " + platform::messageOf(run.outputFailure));
    }
    return run.output != Output::Fine ? 1 : run.status;
}

// argparse's message with its repr() of a value as Python writes it on Linux: a byte that
// was no UTF-8 (U+DC80..U+DCFF, from surrogateescape) as "\\udcXX", which
// arguments::pythonRepr, written for Windows' UTF-16, leaves as it is.
std::wstring withSurrogatesEscaped(const std::wstring& message) {
    std::size_t from = std::wstring::npos;
    for (const wchar_t* marker :
         {L": not a whole number above 0: ", L": ignored explicit argument "}) {
        const std::size_t at = message.find(marker);
        if (at != std::wstring::npos) {
            from = at + std::wcslen(marker);
            break;
        }
    }
    if (from == std::wstring::npos) {
        return message;
    }
    std::wstring escaped = message.substr(0, from);
    for (std::size_t i = from; i < message.size(); ++i) {
        const wchar_t c = message[i];
        if (c >= 0xDC80 && c <= 0xDCFF) {
            static const wchar_t kHex[] = L"0123456789abcdef";
            escaped += L"\\udc";
            escaped += kHex[(c >> 4) & 0xF];
            escaped += kHex[c & 0xF];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Reads the arguments into `options`, as the Python converter reads them; -1 to go on,
// else the exit status.
int parseArguments(const std::vector<std::wstring>& argv, Options& options) {
    const arguments::Parsed parsed = arguments::parse(argv);
    switch (parsed.outcome) {
    case arguments::Outcome::Help:
        return printAtOnce(helpText());
    case arguments::Outcome::Version:
        return printAtOnce(std::wstring(kProgram) + L" " + kVersion + L"\n");
    case arguments::Outcome::UsageError:
        return usageError(withSurrogatesEscaped(parsed.error));
    default:
        break;
    }
    options.pictures = platform::expandWildcards(parsed.options.pictures);
    if (parsed.options.hasOutput) {
        if (options.pictures.size() != 1) {
            return usageError(L"-o names the output of a single picture"); // once expanded
        }
        options.outputStorage = parsed.options.output;
        options.output = &options.outputStorage;
    }
    options.force = parsed.options.force;
    options.dpi = parsed.options.dpi;
    const std::uint64_t jobs =
        parsed.options.jobsGiven ? parsed.options.jobs : platform::processorsToRunOn();
    options.jobs = std::min(std::max<std::uint64_t>(jobs, 1), kMostJobs);
    return -1;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    platform::setUpStops();
    platform::startUp();
    Options options;
    const int parsed = parseArguments(platform::arguments(argc, argv), options);
    if (platform::stopped()) {
        return platform::stopStatus(platform::stopSignal());
    }
    if (parsed >= 0) {
        return parsed;
    }
    if (!platform::isOpen(platform::Stream::Output)) {
        // Started with standard output closed: the names written could reach no one.
        say(L"standard output is closed: nowhere to print the names written");
        return 2;
    }
    return convertAll(options);
}
