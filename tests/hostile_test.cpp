// Files that are not what their name says, and standard outputs that can't be written.
#include "tool_fixture.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using testbmp::BmpFields;

const std::string kOpenRead = errorText("openread");

TEST_F(ToolTest, OnlyRegularFilesAreOpened) {
    // A FIFO without a writer would block a plain open for ever.
    ASSERT_EQ(mkfifo(path("fifo.bmp").c_str(), 0644), 0);
    expectRun("fifo.bmp", kOpenRead, 1);
    std::filesystem::create_symlink("/dev/null", path("null.bmp"));
    expectRun("null.bmp", kOpenRead, 1);
    std::filesystem::create_symlink("/dev/zero", path("zero.bmp"));
    expectRun("zero.bmp", kOpenRead, 1);
    std::filesystem::create_symlink("nowhere.bmp", path("dangling.bmp"));
    expectRun("dangling.bmp", kOpenRead, 1);
}

TEST_F(ToolTest, FileThatReadsShorterThanItsSizeIsRefused) {
    // sysfs reports 4,096 bytes for an attribute that reads as a few bytes of text.
    const std::string attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (!std::filesystem::exists(attribute)) {
        GTEST_SKIP() << attribute << " is not on this system";
    }
    std::filesystem::create_symlink(attribute, path("attr.bmp"));
    const auto size = std::filesystem::file_size(attribute);
    expectRun("attr.bmp", errorText("fread(" + std::to_string(size) + ")"), 1);
    // procfs reports 0 bytes.
    std::filesystem::create_symlink("/proc/self/status", path("status.bmp"));
    expectRun("status.bmp", errorText("fichier bmp trop petit"), 1);
}

TEST_F(ToolTest, UnwritableOutputNeverChangesTheStatusOrKillsTheProcess) {
    BmpFields fields;
    write("ok.bmp", testbmp::bmpFile(fields, {0xF0, 0, 0, 0}));
    fields.biPlanes = 2;
    write("bad.bmp", testbmp::bmpFile(fields, {0xF0, 0, 0, 0}));
    for (testrun::Output output :
         {testrun::Output::Closed, testrun::Output::BrokenPipe, testrun::Output::DeviceFull}) {
        const int kind = static_cast<int>(output);
        testrun::RunResult ok = run({"ok.bmp"}, {output});
        EXPECT_EQ(ok.signal, 0) << kind;
        EXPECT_EQ(ok.status, 0) << kind;
        EXPECT_EQ(ok.err, "") << kind;
        testrun::RunResult bad = run({"bad.bmp"}, {output});
        EXPECT_EQ(bad.signal, 0) << kind;
        EXPECT_EQ(bad.status, 1) << kind;
        EXPECT_EQ(bad.err, "") << kind;
        testrun::RunResult usage = run({}, {output});
        EXPECT_EQ(usage.signal, 0) << kind;
        EXPECT_EQ(usage.status, 1) << kind;
    }
}

} // namespace
