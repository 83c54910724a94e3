// The converter's command line, read as argparse reads it: each form, on vectors built here.
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::wstring>;

// Rows are independent: each argv goes through parse alone and must convert. In "-fj2" the f takes
// no value, so the rest of the group is read on as -j with the value 2.
TEST(Arguments, EachFormArgparseTakes) {
    struct Case {
        Args argv;
        Args pictures;
        std::wstring output; // empty: none
        bool force;
        // Zero can stand for "not given" because parse refuses -j 0, so no accepted command line
        // yields it.
        std::uint64_t jobs; // 0: not given
    };
    // The 23-digit count is past 2^64 - 1 and so saturates instead of wrapping. Only the first
    // "--" is dropped; the second is kept as a picture.
    const Case cases[] = {
        {{L"-ff", L"a.png"}, {L"a.png"}, L"", true, 0},
        {{L"-fj2", L"a.png"}, {L"a.png"}, L"", true, 2},
        {{L"-fo", L"x.bmp", L"a.png"}, {L"a.png"}, L"x.bmp", true, 0},
        {{L"-o=x.bmp", L"a.png"}, {L"a.png"}, L"x.bmp", false, 0},
        {{L"-ox.bmp", L"a.png"}, {L"a.png"}, L"x.bmp", false, 0},
        {{L"--jo=3", L"--for", L"a.png"}, {L"a.png"}, L"", true, 3},
        {{L"-j", L" 2\t", L"a.png"}, {L"a.png"}, L"", false, 2},
        {{L"-j", L"3_0", L"a.png"}, {L"a.png"}, L"", false, 30},
        {{L"-j", L"+\u0664", L"a.png"}, {L"a.png"}, L"", false, 4}, // an Arabic-Indic 4
        {{L"-j", L"99999999999999999999999", L"a.png"}, {L"a.png"}, L"", false, UINT64_MAX},
        {{L"--", L"-a.png", L"--", L"b.png"}, {L"-a.png", L"--", L"b.png"}, L"", false, 0},
        {{L"-f", L"a.png", L"b.png", L"-j", L"2"}, {L"a.png", L"b.png"}, L"", true, 2},
        {{L"-", L"-5", L"-x y"}, {L"-", L"-5", L"-x y"}, L"", false, 0},
    };
    for (const Case& c : cases) {
        const arguments::Parsed parsed = arguments::parse(c.argv);
        // EXPECT rather than ASSERT, so a failing row doesn't hide the ones after it; the streamed
        // error tells why parse refused.
        EXPECT_EQ(parsed.outcome, arguments::Outcome::Convert) << parsed.error;
        EXPECT_EQ(parsed.options.pictures, c.pictures);
        EXPECT_EQ(parsed.options.output, c.output);
        EXPECT_EQ(parsed.options.hasOutput, !c.output.empty());
        EXPECT_EQ(parsed.options.force, c.force);
        EXPECT_EQ(parsed.options.jobsGiven, c.jobs != 0);
        // Holds without -j too: Options starts jobs at 0, the row's own mark for none.
        EXPECT_EQ(parsed.options.jobs, c.jobs);
    }
}

// Rows with two things to report pin which one wins: "-j x -h" stops at the bad number before
// reaching help, while "-fh -j x" gives help before x is read.
TEST(Arguments, ErrorsInArgparsesWordsAndOrder) {
    struct Case {
        Args argv;
        std::wstring error; // empty: help
    };
    // A lone "--bad" reports the missing PICTURE first; with a.png present, the leftovers are
    // listed instead, b.png among them because -f ended the run of pictures.
    const Case cases[] = {
        {{L"-j", L"-1", L"a.png"}, L"argument -j/--jobs: not a whole number above 0: '-1'"},
        {{L"--dpi", L"0", L"a.png"}, L"argument --dpi: not a whole number above 0: '0'"},
        {{L"-j", L"1__0", L"a.png"}, L"argument -j/--jobs: not a whole number above 0: '1__0'"},
        {{L"-j", L"it's", L"a.png"}, L"argument -j/--jobs: not a whole number above 0: \"it's\""},
        {{L"-j", L"a\\b\n", L"a.png"},
         L"argument -j/--jobs: not a whole number above 0: 'a\\\\b\\n'"},
        {{L"-j", L"--", L"a.png"}, L"argument -j/--jobs: expected one argument"},
        {{L"-fx", L"a.png"}, L"argument -f/--force: ignored explicit argument 'x'"},
        {{L"--force=", L"a.png"}, L"argument -f/--force: ignored explicit argument ''"},
        {{L"--=x", L"a.png"},
         L"ambiguous option: --=x could match --help, --force, --dpi, --jobs, --version"},
        {{L"a.png", L"-f", L"b.png", L"--bad"}, L"unrecognized arguments: b.png --bad"},
        {{L"--bad"}, L"the following arguments are required: PICTURE"},
        {{L"-o", L"x.bmp", L"a.png", L"b.png"}, L"-o names the output of a single picture"},
        {{L"-o", L"x.png", L"a.png"}, L"-o: bwtally counts files whose name ends in .bmp"},
        {{L"-j", L"x", L"-h"}, L"argument -j/--jobs: not a whole number above 0: 'x'"},
        {{L"-fh", L"-j", L"x"}, L""},
    };
    for (const Case& c : cases) {
        const arguments::Parsed parsed = arguments::parse(c.argv);
        // The expected outcome follows from the error text alone. Streaming argv[0] to name the
        // row needs a non-empty argv in each.
        EXPECT_EQ(parsed.outcome,
                  c.error.empty() ? arguments::Outcome::Help : arguments::Outcome::UsageError)
            << c.argv[0];
        EXPECT_EQ(parsed.error, c.error);
    }
}

} // namespace
