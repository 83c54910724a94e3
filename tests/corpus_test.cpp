// The conformance corpus in tests/data/bmpsuite: every image listed in expected.tsv, run
// from that folder with its relative path as the argument, must print exactly the bytes
// the table gives, nothing on standard error, and end with the table's status. One test
// per image, named after its path.
#include "tool_fixture.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

struct CorpusCase {
    std::string path;     // relative to the corpus folder, e.g. g/pal1.bmp
    int status;           // expected exit status
    std::string expected; // expected standard output, line breaks as LF
};

void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.path;
}

// The table's escapes: \n a line break, \\ a backslash, \xHH any byte.
std::string unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            bytes += text[i];
        } else if (text[i + 1] == 'n') {
            bytes += '\n';
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i + 1];
            ++i;
        }
    }
    return bytes;
}

// Rows of path, status and output separated by tabs, after one heading row.
std::vector<CorpusCase> loadCorpus() {
    std::vector<CorpusCase> cases;
    std::ifstream table(std::string(BWTALLY_CORPUS_DIR) + "/expected.tsv");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        cases.push_back({line.substr(0, first), std::stoi(line.substr(first + 1, second - first)),
                         unescape(line.substr(second + 1))});
    }
    return cases;
}

std::string testName(const ::testing::TestParamInfo<CorpusCase>& info) {
    return testNameOf(info.param.path);
}

class Corpus : public ToolTest, public ::testing::WithParamInterface<CorpusCase> {};

TEST_P(Corpus, PrintsTheExpectedBytesAndStatus) {
    const CorpusCase& c = GetParam();
    testrun::RunOptions options;
    options.captureDirectory = dir_.string();
    const testrun::RunResult result = testrun::runTool(BWTALLY_CORPUS_DIR, {c.path}, options);
    EXPECT_EQ(result.out, platformText(c.expected));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, c.status);
}

const std::vector<CorpusCase> kCorpus = loadCorpus();

TEST(CorpusTable, ListsTheWholeCorpus) {
    // A table that failed to load would make every image's test vanish, not fail.
    EXPECT_GE(kCorpus.size(), 90u) << BWTALLY_CORPUS_DIR;
}

INSTANTIATE_TEST_SUITE_P(Images, Corpus, ::testing::ValuesIn(kCorpus), testName);

} // namespace
