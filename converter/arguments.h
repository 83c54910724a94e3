// arguments.h - bwtally-tobmp.exe's command line, read as bwtally-tobmp.py's argparse
// (Python 3.11, Debian 12's) reads it, so that one command means the same to both:
//   -h, --help          help, at once          -o OUT.bmp          the one output
//   -f, --force         replace outputs        --dpi N, -j/--jobs N  whole numbers above 0
//   --version           the version, at once   PICTURE ...         one run of them or more
// with each of argparse's forms: -oOUT, -o=OUT, --jobs=N, unique prefixes of long options
// (--for), short flags grouped (-ff, -fj2, -fo OUT), "--" before pictures that start with
// "-", an argument that looks like a negative number or holds a space taken as a value, and
// N as Python's int() reads it (blanks around it, a sign, "_" between digits, the digits of
// any script). Pictures are one run of arguments, as argparse takes nargs="+": a picture
// after an option that follows the first pictures is an unrecognised argument.
//
// Portable: strings only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arguments {

struct Options {
    std::vector<std::wstring> pictures;
    bool hasOutput = false;
    std::wstring output; // -o, when hasOutput
    bool force = false;
    bool jobsGiven = false;
    std::uint64_t jobs = 0;  // -j, when jobsGiven: at least 1, as large as typed (saturated)
    std::uint64_t dpi = 300; // --dpi: at least 1, as large as typed (saturated)
};

enum class Outcome { Convert, Help, Version, UsageError };

struct Parsed {
    Outcome outcome = Outcome::Convert;
    std::wstring error; // for UsageError: argparse's words after "error: "
    Options options;
};

Parsed parse(const std::vector<std::wstring>& argv);

// Python's int(text): false where it raises ValueError; else the value's sign and its
// magnitude, saturated at 2^64 - 1.
bool pythonInt(const std::wstring& text, bool& negative, std::uint64_t& magnitude);

// Whether a name ends in ".bmp", in any case of its four letters: the kind bwtally takes.
bool endsWithBmp(const std::wstring& name);

// Python's repr() of a string: quoted, with its escapes.
std::wstring pythonRepr(const std::wstring& text);

} // namespace arguments
