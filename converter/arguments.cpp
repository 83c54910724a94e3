// The command line as argparse reads it; the forms are in arguments.h.
#include "arguments.h"

#include <cstdio>

namespace arguments {
namespace {

// Turns a command line into options and pictures, or into the usage message argparse would give.
// parse first has classify label every argument as a Token, then walks the tokens: consumeOption
// takes an option with its value, consumeArguments a run of plain arguments, and both move the
// shared position on. What they find gathers in one Reading, whose Parsed is returned. Errors,
// help and version end the walk at once, while unrecognised arguments are kept until the end.
// pythonInt and pythonRepr read numbers and quote text as Python does.
enum class Action { None, Help, Output, Force, Dpi, Jobs, Version };

// One row for each spelling, so an option with a short and a long form has two rows with the same
// action.
struct OptionString {
    const wchar_t* text;
    Action action;
};

// In the order argparse holds them (the order they were added), which its messages keep.
constexpr OptionString kOptionStrings[] = {
    {L"-h", Action::Help},  {L"--help", Action::Help},   {L"-o", Action::Output},
    {L"-f", Action::Force}, {L"--force", Action::Force}, {L"--dpi", Action::Dpi},
    {L"-j", Action::Jobs},  {L"--jobs", Action::Jobs},   {L"--version", Action::Version}};

// An option added with a value must be listed here and handled in take, whose default case reads a
// whole number.
bool takesValue(Action action) {
    return action == Action::Output || action == Action::Dpi || action == Action::Jobs;
}

// The option as argparse names it in a message.
std::wstring shown(Action action) {
    switch (action) {
    case Action::Help:
        return L"-h/--help";
    case Action::Output:
        return L"-o";
    case Action::Force:
        return L"-f/--force";
    case Action::Dpi:
        return L"--dpi";
    case Action::Jobs:
        return L"-j/--jobs";
    // Only Version comes this far: consumeOption sets unknown options aside before any message is
    // made.
    default:
        return L"--version";
    }
}

// None means no such option. Case counts, and a prefix isn't enough.
Action exactly(const std::wstring& text) {
    for (const OptionString& option : kOptionStrings) {
        if (text == option.text) {
            return option.action;
        }
    }
    return Action::None;
}

// When text is the shorter one, compare sees only what there is and finds it unequal, so the
// answer is false.
bool startsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// One argument as argparse sees it before any is consumed.
struct Token {
    // Argument is the default, so classify's empty return means a plain argument.
    enum Kind { Argument, Separator, Option } kind = Argument;
    Action action = Action::None; // an Option's; None for one nobody knows
    std::wstring optionString;    // the option string it matched: "-f", "--force"
    // Kept apart from the value because "--jobs=" gives one that is empty, which differs from
    // giving none.
    bool explicitGiven = false;   // a value within the argument: -oX, -o=X, --jobs=N
    std::wstring explicitValue;
};

// "-5", "-.5", "-1.5": argparse takes them as values (no option of ours looks so).
bool negativeNumberLike(const std::wstring& text) {
    // Starts past the minus sign, which the caller has already seen. "-5" ends after one digit and
    // passes; "-5." has no digit after the point and fails, as does "-1e5".
    std::size_t i = 1, digits = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        ++i, ++digits;
    }
    if (i == text.size()) {
        return digits > 0;
    }
    if (text[i] != L'.') {
        return false;
    }
    std::size_t fraction = 0;
    for (++i; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        ++fraction;
    }
    return i == text.size() && fraction > 0;
}

Token option(Action action, const std::wstring& optionString) {
    Token token;
    token.kind = Token::Option;
    token.action = action;
    token.optionString = optionString;
    return token;
}

// argparse's _parse_optional; an ambiguous prefix is `error`.
Token classify(const std::wstring& text, std::wstring& error) {
    // Tries the readings in a fixed order: exact option, option before "=", prefix or short
    // cluster, and only then number or text with a space. When error is set, the token returned
    // means nothing, so the caller must look at error first.
    if (text.empty() || text[0] != L'-') {
        return {};
    }
    if (Action action = exactly(text); action != Action::None) {
        return option(action, text);
    }
    // A lone "-" is a plain argument.
    if (text.size() == 1) {
        return {};
    }
    // Only the first "=" divides, so a value may hold others: "-o=a=b.bmp" gives "a=b.bmp".
    const std::size_t equals = text.find(L'=');
    if (equals != std::wstring::npos) {
        if (Action action = exactly(text.substr(0, equals)); action != Action::None) {
            Token token = option(action, text.substr(0, equals));
            token.explicitGiven = true;
            token.explicitValue = text.substr(equals + 1);
            return token;
        }
    }
    std::vector<Token> matches;
    if (text[1] == L'-') {
        // A long option's unique prefix, with or without "=value".
        const std::wstring prefix = equals == std::wstring::npos ? text : text.substr(0, equals);
        // "--j=3" has the prefix "--j", which only --jobs begins with, so it becomes --jobs with
        // the value "3".
        for (const OptionString& candidate : kOptionStrings) {
            if (startsWith(candidate.text, prefix)) {
                Token token = option(candidate.action, candidate.text);
                token.explicitGiven = equals != std::wstring::npos;
                token.explicitValue = token.explicitGiven ? text.substr(equals + 1) : L"";
                matches.push_back(token);
            }
        }
    } else {
        // A short option with what follows it: a value (-oX) or more flags (-ff, -fj2).
        for (const OptionString& candidate : kOptionStrings) {
            if (text.compare(0, 2, candidate.text) == 0 &&
                std::wstring(candidate.text).size() == 2) {
                // "-j4" becomes -j with "4", and "-fj2" becomes -f with "j2"; consumeOption
                // decides whether the rest is a value or more flags.
                Token token = option(candidate.action, candidate.text);
                token.explicitGiven = true;
                token.explicitValue = text.substr(2);
                matches.push_back(token);
            } else if (startsWith(candidate.text, text)) {
                matches.push_back(option(candidate.action, candidate.text));
            }
        }
    }
    // The long options all differ in their first letter, so with this table only an argument such
    // as "--=3" gets here, its prefix "--" fitting all five.
    if (matches.size() > 1) {
        std::wstring names;
        for (const Token& match : matches) {
            names += (names.empty() ? L"" : L", ") + match.optionString;
        }
        error = L"ambiguous option: " + text + L" could match " + names;
        return {};
    }
    if (matches.size() == 1) {
        return matches[0];
    }
    // Reached only when no option fits, so "-a b.png" is a plain argument, but "-f b.png" given as
    // one argument has already been taken as -f with more after it.
    if (negativeNumberLike(text) || text.find(L' ') != std::wstring::npos) {
        return {};
    }
    // An unknown option keeps the Option kind, so it ends a run of pictures and can't serve as
    // another option's value.
    return option(Action::None, text);
}

// Python's str.isspace(), which int() strips.
bool pythonSpace(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// A decimal digit of any script in the Basic Multilingual Plane (Unicode's Nd, each a
// run of ten from its zero), as int() reads it; -1 for none.
int digitValue(wchar_t c) {
    static const wchar_t kZeros[] = {0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6,
                                     0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0,
                                     0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80,
                                     0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900,
                                     0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};
    for (const wchar_t zero : kZeros) {
        // Each zero starts ten consecutive digits: 0x0663 lies 3 past 0x0660 and so reads as 3.
        if (c >= zero && c < zero + 10) {
            return c - zero;
        }
    }
    return -1;
}

// argparse's type for --dpi and -j: a whole number above 0, else its message.
bool positive(const std::wstring& text, std::uint64_t& value) {
    // "-0" comes back as not negative but is still refused, its value being 0. A number too large
    // for 64 bits arrives as the largest one and is accepted.
    bool negative = false;
    return pythonInt(text, negative, value) && !negative && value >= 1;
}

struct Reading {
    // A reference, not a copy: the vector must outlive the Reading.
    const std::vector<std::wstring>& argv;
    // Runs parallel to argv: tokens[i] describes argv[i], and the consumers use one position for
    // both.
    std::vector<Token> tokens;
    Parsed parsed;
    // Set by the first run holding a plain argument; later runs are unrecognised, so in "a.png -f
    // b.png" the second picture is an error.
    bool picturesTaken = false;
    std::vector<std::wstring> extras; // unrecognised, in order
};

// Returns false in all cases, so that a caller can record the error and end the reading in one
// statement.
bool usageError(Reading& reading, const std::wstring& message) {
    reading.parsed.outcome = Outcome::UsageError;
    reading.parsed.error = message;
    return false;
}

// Takes one option's action, as argparse's take_action; false when the reading ends.
bool take(Reading& reading, Action action, const std::wstring& value) {
    // An option given twice keeps its last value. Help and Version return false, which ends the
    // reading before parse asks for a picture.
    Options& options = reading.parsed.options;
    std::uint64_t number = 0;
    switch (action) {
    case Action::Help:
        reading.parsed.outcome = Outcome::Help;
        return false;
    case Action::Version:
        reading.parsed.outcome = Outcome::Version;
        return false;
    case Action::Force:
        options.force = true;
        return true;
    case Action::Output:
        options.hasOutput = true;
        options.output = value;
        return true;
    // Dpi and Jobs are what is left: consumeOption never passes None on.
    default:
        if (!positive(value, number)) {
            return usageError(reading, L"argument " + shown(action) +
                                           L": not a whole number above 0: " + pythonRepr(value));
        }
        if (action == Action::Jobs) {
            options.jobsGiven = true;
            options.jobs = number;
        } else {
            options.dpi = number;
        }
        return true;
    }
}

// The option at `at` and its value, as argparse's consume_optional; `at` moves past what
// it took. False when the reading ends there.
bool consumeOption(Reading& reading, std::size_t& at) {
    const Token& token = reading.tokens[at];
    // Only the unknown option itself is set aside; an argument after it is still read as a
    // picture.
    if (token.action == Action::None) {
        reading.extras.push_back(reading.argv[at]);
        ++at;
        return true;
    }
    struct Taken {
        Action action;
        std::wstring value;
    };
    // Actions are gathered first and carried out only when the whole cluster has been read, so
    // "-hx" is an error and doesn't show the help.
    std::vector<Taken> taken;
    Action action = token.action;
    std::wstring optionString = token.optionString;
    bool explicitGiven = token.explicitGiven;
    std::wstring explicitValue = token.explicitValue;
    std::size_t stop = at + 1;
    for (;;) {
        if (explicitGiven) {
            // For "-fj2", -f is noted, "j" becomes -j and "2" stays as its value, which the next
            // turn takes. For "-ff" nothing remains after the second f, so it ends as a plain
            // flag. Long options don't cluster.
            if (!takesValue(action) && optionString[1] != L'-' && !explicitValue.empty()) {
                // -ff, -fj2: the next character is the next short option.
                taken.push_back({action, L""});
                const std::wstring next = std::wstring(L"-") + explicitValue[0];
                const Action nextAction = exactly(next);
                if (nextAction == Action::None) {
                    return usageError(reading, L"argument " + shown(action) +
                                                   L": ignored explicit argument " +
                                                   pythonRepr(explicitValue));
                }
                action = nextAction;
                optionString = next;
                explicitValue = explicitValue.substr(1);
                explicitGiven = !explicitValue.empty();
                continue;
            }
            // An option with a value takes all the rest of the argument, even when it is empty or
            // looks like flags.
            if (takesValue(action)) {
                taken.push_back({action, explicitValue});
                break;
            }
            // Left for flags given a value they can't use: "--force=1", or "-f=" with nothing
            // after it.
            return usageError(reading, L"argument " + shown(action) +
                                           L": ignored explicit argument " +
                                           pythonRepr(explicitValue));
        }
        if (!takesValue(action)) {
            taken.push_back({action, L""});
            break;
        }
        // The next argument, never "--", which an option's value can't be.
        const std::size_t next = at + 1;
        // Classification decides, not the look of the text: "--dpi -5" does take "-5", which take
        // then refuses as not above 0, while "--jobs --force" stops here.
        if (next >= reading.tokens.size() || reading.tokens[next].kind != Token::Argument) {
            return usageError(reading, L"argument " + shown(action) + L": expected one argument");
        }
        taken.push_back({action, reading.argv[next]});
        stop = next + 1;
        break;
    }
    at = stop;
    // Carried out from left to right; the first that fails or asks for help or the version stops
    // the rest.
    for (const Taken& each : taken) {
        if (!take(reading, each.action, each.value)) {
            return false;
        }
    }
    return true;
}

// The arguments from `at` up to the next option: the pictures, the first time (without
// the first "--"), else unrecognised.
void consumeArguments(Reading& reading, std::size_t& at) {
    // The run may include the separator, which alone doesn't count as a picture: a run of just
    // "--" goes to the unrecognised arguments.
    std::size_t end = at;
    bool anArgument = false;
    while (end < reading.tokens.size() && reading.tokens[end].kind != Token::Option) {
        anArgument = anArgument || reading.tokens[end].kind == Token::Argument;
        ++end;
    }
    if (reading.picturesTaken || !anArgument) {
        reading.extras.insert(reading.extras.end(), reading.argv.begin() + at,
                              reading.argv.begin() + end);
    } else {
        bool separatorDropped = false;
        for (std::size_t i = at; i < end; ++i) {
            // Only the first "--" is dropped, so "-- -- x.png" yields two pictures, "--" and
            // "x.png".
            if (reading.argv[i] == L"--" && !separatorDropped) {
                separatorDropped = true;
                continue;
            }
            reading.parsed.options.pictures.push_back(reading.argv[i]);
        }
        reading.picturesTaken = true;
    }
    at = end;
}

} // namespace

bool endsWithBmp(const std::wstring& name) {
    static const wchar_t kEnd[] = L".bmp";
    if (name.size() < 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        wchar_t c = name[name.size() - 4 + i];
        // Lowers A to Z only, whatever the locale: "SCAN.BMP" passes. So does ".bmp" with no name
        // before it.
        c = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
        if (c != kEnd[i]) {
            return false;
        }
    }
    return true;
}

// False means the text is no integer, and the two outputs are then not to be used. The sign is
// reported apart from the magnitude, so the full unsigned range is available.
bool pythonInt(const std::wstring& text, bool& negative, std::uint64_t& magnitude) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && pythonSpace(text[begin])) {
        ++begin;
    }
    while (end > begin && pythonSpace(text[end - 1])) {
        --end;
    }
    negative = false;
    // At most one sign, with the digits right after it: the space in "- 5" is no digit and fails
    // the text.
    if (begin < end && (text[begin] == L'+' || text[begin] == L'-')) {
        negative = text[begin] == L'-';
        ++begin;
    }
    magnitude = 0;
    bool digitBefore = false;
    for (std::size_t i = begin; i < end; ++i) {
        // "1_000" reads as 1000, while "_1", "1_" and "1__0" are refused.
        if (text[i] == L'_') {
            // Only between two digits.
            if (!digitBefore || i + 1 >= end || digitValue(text[i + 1]) < 0) {
                return false;
            }
            digitBefore = false;
            continue;
        }
        const int digit = digitValue(text[i]);
        if (digit < 0) {
            return false;
        }
        // Stops at the largest 64-bit value instead of wrapping. The test asks beforehand whether
        // magnitude * 10 + digit would pass it: 1844674407370955161 followed by 5 just fits,
        // followed by 6 it doesn't. Once there the value stays, but the remaining characters are
        // still checked.
        magnitude = magnitude > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / 10
                        ? UINT64_MAX
                        : magnitude * 10 + static_cast<std::uint64_t>(digit);
        digitBefore = true;
    }
    // Empty text, blanks alone or a bare sign have no digit to read.
    if (begin == end) {
        return false;
    }
    if (magnitude == 0) {
        negative = false; // -0 is 0
    }
    return true;
}

// Double quotes are used only when the text holds a single quote and no double one. With both
// kinds present the quotes are single, and those inside get a backslash.
std::wstring pythonRepr(const std::wstring& text) {
    const bool single = text.find(L'\'') != std::wstring::npos;
    const bool dbl = text.find(L'"') != std::wstring::npos;
    const wchar_t quote = single && !dbl ? L'"' : L'\'';
    std::wstring out(1, quote);
    for (const wchar_t c : text) {
        wchar_t code[12];
        if (c == quote || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c == L'\t') {
            out += L"\\t";
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\r') {
            out += L"\\r";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
            // Two digits are enough, as this branch goes no higher than 0xAD.
            std::swprintf(code, 12, L"\\x%02x", static_cast<unsigned>(c));
            out += code;
        } else if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
                   (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) {
            // Separators and format characters, which Python does not print as they are.
            std::swprintf(code, 12, L"\\u%04x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

// Labels all the arguments before consuming one, so an ambiguous option is reported even when
// --help stands before it.
Parsed parse(const std::vector<std::wstring>& argv) {
    Reading reading{argv, {}, {}, false, {}};
    bool separatorSeen = false;
    for (const std::wstring& text : argv) {
        Token token;
        if (separatorSeen) {
            token.kind = Token::Argument; // after "--", every argument is a picture
        } else if (text == L"--") {
            token.kind = Token::Separator;
            separatorSeen = true;
        } else {
            std::wstring error;
            token = classify(text, error);
            if (!error.empty()) {
                usageError(reading, error);
                return reading.parsed;
            }
        }
        reading.tokens.push_back(token);
    }
    // Ends because both consumers move `at` on by at least one token whenever the walk continues.
    for (std::size_t at = 0; at < argv.size();) {
        if (reading.tokens[at].kind == Token::Option) {
            if (!consumeOption(reading, at)) {
                return reading.parsed;
            }
        } else {
            consumeArguments(reading, at);
        }
    }
    Options& options = reading.parsed.options;
    // Comes before the unrecognised arguments, so an unknown option given alone is answered with
    // the missing PICTURE.
    if (options.pictures.empty()) {
        usageError(reading, L"the following arguments are required: PICTURE");
    } else if (!reading.extras.empty()) {
        std::wstring list;
        for (const std::wstring& extra : reading.extras) {
            list += (list.empty() ? L"" : L" ") + extra;
        }
        usageError(reading, L"unrecognized arguments: " + list);
    } else if (options.hasOutput && options.pictures.size() != 1) {
        // Checked only now, as -o may stand before or after the pictures and their number isn't
        // known earlier.
        usageError(reading, L"-o names the output of a single picture");
    } else if (options.hasOutput && !endsWithBmp(options.output)) {
        usageError(reading, L"-o: bwtally counts files whose name ends in .bmp");
    }
    return reading.parsed;
}

} // namespace arguments
