// document.h - PDF and PostScript pages through Ghostscript, as the Python converter renders
// them: each page in grey at the resolution asked, with no anti-aliasing of text or
// graphics, read from Ghostscript's output page by page as PGM, then the grey rule.
//
// Ghostscript (`gs` on PATH on Linux, gswin64c.exe on Windows: platform::findGhostscript)
// reads the document under a name of ours, in a folder of ours: a user's name could read to it
// as an option ("-...") or a device ("%pipe%..."). It runs in a folder within that one, where
// -dSAFER lets a document write (its temporaries): the document's own link stays outside it.
#pragma once

#include "facts.h"
#include "picture.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace document {

// What a run of Ghostscript may take before it is ended and the document refused: a document
// is a program (PostScript can loop, print or draw forever), and a run must end. Each is a
// default no real document reaches (document.cpp gives the reasons), changed by an
// environment variable: BWTALLY_TOBMP_MAX_PAGES, _MAX_BYTES, _MAX_SECONDS.
struct Limits {
    std::uint64_t pages = 0;   // the pages a document may have
    std::uint64_t bytes = 0;   // what a run may print and write in its folder (pages apart)
    std::uint64_t seconds = 0; // how long a run may go without giving a page
};

// A run of Ghostscript watched against the limits, while it is read.
struct Watch {
    const Limits* limits = nullptr;
    std::string folder;                     // Ghostscript's folder, whose files are counted
    picture::Stopped stopped = nullptr;     // the driver's stop, asked first
    std::uint64_t printed = 0;              // the bytes of text read from it
    std::int64_t idle = 0;                  // nanoseconds waited on it since its last page
    std::int64_t waitingSince = 0;          // when the wait going on began (steady clock)
    std::int64_t countedAt = INT64_MIN / 2; // when its folder was last counted
    std::wstring exceeded;                  // the refusal once a limit is passed
};

// A page's size in points, as shown (its MediaBox, times its UserUnit, turned by its Rotate).
struct Box {
    double width;
    double height;
};

struct Document {
    // Names in the readers' form (platform::systemPath's: UTF-8 on Windows).
    std::string ghostscript; // the program's path
    std::string scratch;     // our folder, removed by closeDocument; empty until made
    std::string folder;      // Ghostscript's folder in it: its working folder and TMPDIR
    std::string pdf;         // the PDF read, by its name from `folder`
    std::vector<Box> boxes;  // one a page
    std::uint64_t dpi = 300; // the resolution rendered, as typed (saturated)
    Limits limits;
};

// Pages being rendered: Ghostscript's process and the pipe its pages come through.
struct Rendering {
    std::intptr_t process = -1;       // Ghostscript's process (platform::Handle), -1 for none
    std::intptr_t pages = -1;         // our end of its standard output (platform::Handle)
    std::string errors;               // the file its standard error goes to
    std::vector<std::uint8_t> buffer; // read ahead of the page being taken
    std::size_t at = 0;               // the next byte of `buffer` not yet taken
    Watch watch;
};

// The document's pages counted and sized, each refused now if its BMP would be too big at
// `dpi`; PostScript is first turned into a PDF. The folder of ours is recorded in
// `document` before anything is put in it. The refusal, or empty. `stopped` (none: never) is
// polled while Ghostscript runs: a stop ends it, with the refusal "stopped" (the driver, which
// knows of the stop, prints nothing for it).
std::wstring openDocument(const std::string& path, facts::Kind kind, std::uint64_t dpi,
                          Document& document, picture::Stopped stopped = nullptr);
// Removes the folder of ours and all it holds.
void closeDocument(Document& document);

// Starts rendering pages `first` to `last` (from 1). The refusal, or empty.
std::wstring startRendering(const Document& document, std::uint32_t first, std::uint32_t last,
                            Rendering& rendering);
// The next page rendered, as a page of bits: true with `page` filled; false with `reason`,
// empty when Ghostscript's output ended between pages or `stopped` became true.
bool nextPage(Rendering& rendering, const Document& document, picture::Page& page,
              std::wstring& reason, picture::Stopped stopped);
// Waits for Ghostscript, ended first when `abandon` (a page refused, or stopped); the
// refusal for a failure of its own, or empty.
std::wstring finishRendering(Rendering& rendering, bool abandon);

} // namespace document
