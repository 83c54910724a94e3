// Files that are not what their name says, and standard outputs that can't be written.
#include "tool_fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testbmp::BmpFields;
using testbmp::bmpFile;
using testbmp::monochrome;

const std::string kOpenRead = errorText("openread");

struct TypedNameCase {
    const char* typed;                                        // the argument
    std::function<void(const std::filesystem::path&)> create; // what exists under that name
    bool countsLowercased; // true: the lowercased file is counted; false: openread
};

void PrintTo(const TypedNameCase& c, std::ostream* os) {
    *os << c.typed;
}

class TypedName : public ToolTest, public ::testing::WithParamInterface<TypedNameCase> {};

// The lowercased name stands in for the typed one only when nothing by the typed name
// exists. Each typed name has a lowercased twin holding a valid image.
TEST_P(TypedName, IsSwappedForTheLowercasedOneOnlyWhenNothingExists) {
    const TypedNameCase& c = GetParam();
    std::string lowered = c.typed;
    for (char& ch : lowered) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    std::filesystem::create_directories(path(lowered).parent_path());
    write(lowered, bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    c.create(path(c.typed));
    std::string counted = "\n";
    counted.append(c.typed).append("\nImage 8x1, soit 8 pixels, 4 noir, 4 blanc, total 8\n");
    expectRun(c.typed, c.countsLowercased ? counted : kOpenRead, c.countsLowercased ? 0 : 1);
}

const auto kNothing = [](const std::filesystem::path&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedName,
    ::testing::Values(
        TypedNameCase{"MISSING.BMP", kNothing, true},
        TypedNameCase{
            "DANGLING.BMP",
            [](const std::filesystem::path& p) { std::filesystem::create_symlink("nowhere", p); },
            true},
        TypedNameCase{"FOLDER.BMP",
                      [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
                      false},
        TypedNameCase{"FIFO.BMP",
                      [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
                      false},
        TypedNameCase{
            "DEVICE.BMP",
            [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
            false},
        // ELOOP: it exists, and can't be opened.
        TypedNameCase{"LOOP.BMP",
                      [](const std::filesystem::path& p) {
                          std::filesystem::create_symlink(p.filename(), p);
                      },
                      false},
        // ENOTDIR: A is a regular file, so A/X.BMP can't exist; a/x.bmp is another file.
        TypedNameCase{
            "A/X.BMP",
            [](const std::filesystem::path& p) { testbmp::writeFile(p.parent_path(), {'A'}); },
            false}),
    [](const ::testing::TestParamInfo<TypedNameCase>& info) {
        return testNameOf(info.param.typed);
    });

// EACCES. Root reads any file, so as root (CI runs as root) the program runs as nobody, from
// a copy in the test's directory that nobody can reach whatever the build tree's rights.
TEST_F(ToolTest, UnreadableTypedNameIsNotSwappedForTheLowercasedOne) {
    write("locked.bmp", bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    write("LOCKED.BMP", bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    std::filesystem::permissions(path("LOCKED.BMP"), std::filesystem::perms::none);
    testrun::RunOptions unprivileged;
    unprivileged.unprivileged = true;
    unprivileged.program = path("bwtally").string();
    std::filesystem::copy_file(testrun::toolPath(), unprivileged.program);

    const testrun::RunResult readable = run({"locked.bmp"}, unprivileged);
    EXPECT_EQ(readable.out, "\nlocked.bmp\nImage 8x1, soit 8 pixels, 4 noir, 4 blanc, total 8\n");
    EXPECT_EQ(readable.status, 0);
    const testrun::RunResult locked = run({"LOCKED.BMP"}, unprivileged);
    EXPECT_EQ(locked.out, kOpenRead);
    EXPECT_EQ(locked.err, "");
    EXPECT_EQ(locked.status, 1);
}

const std::string kStrace = "/usr/bin/strace";

// Why strace can't trace the program here, or "" when it can.
std::string whyStraceCantTrace() {
#ifdef BWTALLY_SANITIZED
    return "LeakSanitizer's exit check needs ptrace, which strace holds";
#else
    if (testrun::toolIsWrapped() || !std::filesystem::exists(kStrace)) {
        return "needs " + kStrace + ", and no other wrapper";
    }
    return "";
#endif
}

// The longest name that Linux opens, PATH_MAX (4,096) bytes with the terminating zero:
// folders of 200 characters, then the file. Its report is longer than stdio's usual
// 4,096-byte buffer. Under the test's directory the whole path is longer than PATH_MAX, so
// the folders are made, and removed again, one step at a time from the directory.
class LongestName {
  public:
    LongestName(const std::filesystem::path& directory, const std::vector<std::uint8_t>& bytes)
        : top_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int at = dup(top_);
        while (name_.size() + kFolder.size() + 1 + 8 <= 4095) {
            const int next = mkdirat(at, kFolder.c_str(), 0755) == 0
                                 ? openat(at, kFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                 : -1;
            close(at);
            at = next;
            ++depth_;
            name_ += kFolder + "/";
        }
        const std::string file = std::string(4095 - name_.size() - 4, 'n') + ".bmp";
        name_ += file;
        const int fd = openat(at, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        written_ = fd >= 0 &&
                   ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        close(at);
        leaf_ = file;
    }
    ~LongestName() {
        // The deepest folder first: each is empty once its one entry is gone.
        for (int level = depth_; level >= 0; --level) {
            std::string folder;
            for (int i = 0; i < level; ++i) {
                folder += kFolder + "/";
            }
            const int at = openat(top_, folder.empty() ? "." : folder.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            unlinkat(at, level == depth_ ? leaf_.c_str() : kFolder.c_str(),
                     level == depth_ ? 0 : AT_REMOVEDIR);
            close(at);
        }
        close(top_);
    }
    const std::string& name() const { return name_; }
    bool written() const { return written_; }

  private:
    const std::string kFolder = std::string(200, 'd');
    int top_;
    int depth_ = 0;
    std::string name_;
    std::string leaf_;
    bool written_ = false;
};

// The README promises that a report, or a refusal, reaches standard output in one write
// call, so that the outputs of runs in parallel don't interleave within a line. Counted
// under strace, to a file, a pipe and a terminal, with the longest names: one that opens,
// and one of 4,999 bytes, the longest the program takes, which can't be opened.
TEST_F(ToolTest, EachReportOrRefusalIsOneWrite) {
    if (const std::string why = whyStraceCantTrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    write("ok.bmp", bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    BmpFields planes = monochrome(8, 1);
    planes.biPlanes = 2;
    write("bad.bmp", bmpFile(planes, {0xF0, 0, 0, 0}));
    const LongestName deep(dir_, bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0}));
    const std::string& longest = deep.name();
    ASSERT_EQ(longest.size(), 4095u);
    ASSERT_TRUE(deep.written());
    const std::string tooLongToOpen = std::string(4995, 'x') + ".bmp";
    const std::string trace = path("trace.txt").string();
    for (const testrun::Output output :
         {testrun::Output::File, testrun::Output::Pipe, testrun::Output::Terminal}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"ok.bmp"}, std::vector<std::string>{"bad.bmp"},
              std::vector<std::string>{"missing.bmp"}, std::vector<std::string>{},
              std::vector<std::string>{longest}, std::vector<std::string>{tooLongToOpen}}) {
            const std::string which =
                arguments.empty() ? "no argument" : arguments[0].substr(0, 40);
            testrun::RunOptions options = testrun::writingTo(output);
            options.wrapper = {kStrace, "-f", "-qq", "-e", "trace=write", "-o", trace};
            const testrun::RunResult result = run(arguments, options);
            ASSERT_NE(result.out, "") << "strace could not run the program here";
            if (arguments.size() == 1 && arguments[0] == longest) {
                EXPECT_EQ(result.out, "\n" + longest +
                                          "\nImage 8x1, soit 8 pixels, 4 noir, 4 blanc, total 8\n");
            }
            std::ifstream lines(trace);
            int writes = 0;
            for (std::string line; std::getline(lines, line);) {
                // "write(1, ...", or "PID  write(1, ..." when strace names the process.
                const bool toStandardOutput =
                    line.rfind("write(1,", 0) == 0 || line.find(" write(1,") != std::string::npos;
                writes += toStandardOutput ? 1 : 0;
            }
            EXPECT_EQ(writes, 1) << which << ", output " << static_cast<int>(output);
        }
    }
}

// The seeks that measure the file, each made to fail by strace (-P: only the calls on the
// image itself, never the loader's or an emulator's). For an image larger than stdio's
// buffer, the seek to the end is the first lseek on the file, the seek back to the start
// the second. The position itself is glibc's cached offset after a successful seek, with
// no call of its own to fail.
TEST_F(ToolTest, EachSeekThatFailsGivesItsOwnMessage) {
    if (const std::string why = whyStraceCantTrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // 800 x 1000 pixels: 100,062 bytes.
    write("scan.bmp", bmpFile(monochrome(800, 1000), std::vector<std::uint8_t>(100000, 0x0F)));
    const std::string counted =
        "\nscan.bmp\nImage 800x1000, soit 800000 pixels, 400000 noir, 400000 blanc, total 800000\n";
    const struct {
        const char* injection;
        std::string out;
        int status;
    } cases[] = {
        {"lseek:error=EIO:when=1", errorText("fseek 1"), 1},
        {"lseek:error=ESPIPE:when=1", errorText("fseek 1"), 1},
        {"lseek:error=EIO:when=2", errorText("fseek 2"), 1},
        // The third is the position put back as the file closes, after the count.
        {"lseek:error=EIO:when=3", counted, 0},
    };
    for (const auto& c : cases) {
        testrun::RunOptions options;
        options.wrapper = {kStrace, "-qq",
                           "-o",    "/dev/null",
                           "-P",    path("scan.bmp").string(),
                           "-e",    "trace=lseek",
                           "-e",    std::string("inject=") + c.injection};
        const testrun::RunResult result = run({"scan.bmp"}, options);
        EXPECT_EQ(result.out, c.out) << c.injection;
        EXPECT_EQ(result.status, c.status) << c.injection;
    }
}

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

struct UnwritableCase {
    testrun::Output output;
    const char* name;   // the test's name
    const char* reason; // the system's words for the failed write, as strerror gives them
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableOutput : public ToolTest, public ::testing::WithParamInterface<UnwritableCase> {};

// Standard output that takes nothing: a report, a refusal and the usage text all end with
// status 2 and one line on standard error naming the system's reason, never with 0 or 1
// (which would say the answer reached the caller) and never by a signal.
TEST_P(UnwritableOutput, EndsWithStatusTwoAndOneLineOnStandardError) {
    const UnwritableCase& c = GetParam();
    if (c.output == testrun::Output::OverLimit && testrun::toolIsWrapped()) {
        GTEST_SKIP() << "valgrind writes files of its own at start-up, and dies of the limit";
    }
    BmpFields fields;
    write("ok.bmp", testbmp::bmpFile(fields, {0xF0, 0, 0, 0}));
    fields.biPlanes = 2;
    write("bad.bmp", testbmp::bmpFile(fields, {0xF0, 0, 0, 0}));
    const std::string line = std::string("bwtally: Erreur: \xE9") +
                             "criture sur la sortie standard impossible (" + c.reason + ")\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"ok.bmp"}, std::vector<std::string>{"bad.bmp"},
          std::vector<std::string>{}}) {
        const std::string which = arguments.empty() ? "no argument" : arguments[0];
        const testrun::RunResult result = run(arguments, testrun::writingTo(c.output));
        EXPECT_EQ(result.signal, 0) << which;
        EXPECT_EQ(result.status, 2) << which;
        EXPECT_EQ(result.err, line) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnwritableOutput,
    ::testing::Values(
        UnwritableCase{testrun::Output::Closed, "Closed", "Bad file descriptor"},
        UnwritableCase{testrun::Output::BrokenPipe, "BrokenPipe", "Broken pipe"},
        UnwritableCase{testrun::Output::DeviceFull, "DeviceFull", "No space left on device"},
        UnwritableCase{testrun::Output::OverLimit, "OverFileSizeLimit", "File too large"}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) {
        return std::string(info.param.name);
    });

// With standard output closed, the image is opened at descriptor 1, where the report is
// then written: the write must fail on the read-only descriptor and leave the image as it
// was.
TEST_F(ToolTest, ImageOpenedWhereStandardOutputWasIsNeverWrittenInto) {
    const std::vector<std::uint8_t> image = bmpFile(monochrome(8, 1), {0xF0, 0, 0, 0});
    write("ok.bmp", image);
    const testrun::RunResult result = run({"ok.bmp"}, testrun::writingTo(testrun::Output::Closed));
    EXPECT_EQ(result.status, 2);
    std::ifstream file(path("ok.bmp"), std::ios::binary);
    const std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    EXPECT_EQ(after, image);
}

// Under an address-space limit each allocation may fail: the FILE and the file buffer
// (standard output's buffer is static). From the lowest limit at which the program starts at all
// (below it the dynamic loader fails before main) up past the one at which the image is
// counted, every run ends with the report or a refusal: never a signal, never a byte on
// standard error.
TEST_F(ToolTest, RunningOutOfMemoryEndsWithAnAnswerNeverADeath) {
#ifdef BWTALLY_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
#endif
    if (testrun::toolIsWrapped()) {
        GTEST_SKIP() << "a wrapper such as valgrind needs more address space than the limit";
    }
    if (testrun::toolIsEmulated()) {
        // Seen with qemu-aarch64 7.2 -R: from the lowest guest address space at which the
        // program starts, it also counts; its few small allocations come out of room that
        // qemu lays out at start-up, so no limit makes one of them fail.
        GTEST_SKIP() << "under qemu-user no address-space limit lets the program start and "
                        "then fails an allocation";
    }
    // 2048 x 1024 pixels, 256 bytes a row: 262,206 bytes in all, more than the C library
    // keeps in hand from its start-up (a static program's malloc has a heap by then), so
    // that the file's buffer is an allocation of its own that the limit can fail.
    std::vector<std::uint8_t> rows(256 * 1024, 0xF0);
    write("scan.bmp", bmpFile(monochrome(2048, 1024), rows));
    const std::string counted = "\nscan.bmp\nImage 2048x1024, soit 2097152 pixels, 1048576 noir, "
                                "1048576 blanc, total 2097152\n";
    const std::set<std::string> refusals = {kOpenRead, errorText("malloc(262206)")};

    // Started: the program itself answered, with its usage text (below the limit the
    // loader, or an emulator, fails with words of its own).
    const auto startsAt = [this](std::uint64_t limit) {
        testrun::RunOptions options;
        options.addressSpaceLimit = limit;
        const testrun::RunResult result = run({}, options);
        return result.status == 1 && result.out == "\nSyntaxe: bwtally fic.bmp\n";
    };
    constexpr std::uint64_t kStep = 4096;
    std::uint64_t low = kStep;                   // too little to start
    std::uint64_t high = std::uint64_t{1} << 30; // plenty
    ASSERT_TRUE(startsAt(high));
    while (high - low > kStep) {
        const std::uint64_t middle = (low + high) / 2 / kStep * kStep;
        (startsAt(middle) ? high : low) = middle;
    }

    bool refused = false;
    bool reported = false;
    for (std::uint64_t limit = high; limit <= high + (std::uint64_t{1} << 20); limit += kStep) {
        testrun::RunOptions options;
        options.addressSpaceLimit = limit;
        const testrun::RunResult result = run({"scan.bmp"}, options);
        ASSERT_EQ(result.signal, 0) << limit;
        ASSERT_EQ(result.err, "") << limit;
        if (result.status == 0) {
            ASSERT_EQ(result.out, counted) << limit;
            reported = true;
        } else {
            ASSERT_EQ(result.status, 1) << limit;
            ASSERT_TRUE(refusals.count(result.out) == 1) << limit << ": " << result.out;
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << "the sweep never reached a failed allocation";
    EXPECT_TRUE(reported) << "the sweep never reached enough memory to count";
}

} // namespace
