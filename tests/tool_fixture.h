// A scratch directory per test, files written into it, and the program run inside it.
#pragma once

#include "bmp_writer.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// What the program writes for `text`: on Windows every line break becomes CR LF.
inline std::string platformText(const std::string& text) {
#ifdef _WIN32
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
#else
    return text;
#endif
}

// A test name made of `text`: letters and digits kept, anything else '_'.
inline std::string testNameOf(std::string text) {
    for (char& c : text) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = plain ? c : '_';
    }
    return text;
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Unique per run: the same suite may run twice at once (plain and under valgrind).
        const std::string unique = std::to_string(std::random_device{}());
        std::string name = std::string("bwtally-") + info->test_suite_name() + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '-'); // parameterised tests: Suite/Name/3
        dir_ = std::filesystem::temp_directory_path() / (name + "-" + unique);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The file `name` in the test's directory: bytes on Linux, UTF-8 on Windows.
    std::filesystem::path path(const std::string& name) const {
#ifdef _WIN32
        return dir_ / std::u8string(name.begin(), name.end());
#else
        return dir_ / name;
#endif
    }

    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        testbmp::writeFile(path(name), bytes);
    }

    testrun::RunResult run(const std::vector<std::string>& arguments,
                           const testrun::RunOptions& options = {}) const {
        return testrun::runTool(dir_.string(), arguments, options);
    }

    // Runs with one argument and expects `out` exactly (with the platform's line ends),
    // nothing on standard error and `status`.
    void expectRun(const std::string& argument, const std::string& out, int status,
                   testrun::Output output = testrun::Output::File) const {
        const testrun::RunResult result = run({argument}, testrun::writingTo(output));
        EXPECT_EQ(result.out, platformText(out)) << argument;
        EXPECT_EQ(result.err, "") << argument;
        EXPECT_EQ(result.status, status) << argument;
    }

    std::filesystem::path dir_;
};

inline std::string errorText(const std::string& reason) {
    return "\nErreur: " + reason + " !\n";
}
