#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace testrun {
namespace {

// A name that runTool takes (bytes on Linux, UTF-8 on Windows) as a path.
std::filesystem::path pathOf(const std::string& name) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
#else
    return name;
#endif
}

std::string slurp(const std::string& path) {
    std::ifstream file(pathOf(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads back what the program wrote to the capture files, then removes them.
void collectCaptures(RunResult& result, const RunOptions& options, const std::string& outPath,
                     const std::string& errPath) {
    if (options.output == Output::File || options.output == Output::OverLimit) {
        result.out = slurp(outPath);
    }
    result.err = slurp(errPath);
    std::error_code ignored;
    std::filesystem::remove(pathOf(outPath), ignored);
    std::filesystem::remove(pathOf(errPath), ignored);
}

// Where the output is captured: the run's own directory unless the options name another.
const std::string& captureDirectory(const std::string& directory, const RunOptions& options) {
    return options.captureDirectory.empty() ? directory : options.captureDirectory;
}

// A command line split at blanks; none for nullptr.
std::vector<std::string> wordsOf(const char* command) {
    std::vector<std::string> words;
    std::istringstream stream(command != nullptr ? command : "");
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// BWTALLY_TOOL_WRAPPER: a command such as valgrind that runs the program.
std::vector<std::string> wrapperWords() {
    return wordsOf(std::getenv("BWTALLY_TOOL_WRAPPER"));
}

// The emulator that runs a cross-built program (qemu-user); none natively.
std::vector<std::string> emulatorWords() {
#ifdef BWTALLY_EMULATOR
    return wordsOf(BWTALLY_EMULATOR);
#else
    return {};
#endif
}

} // namespace

bool toolIsWrapped() {
    return !wrapperWords().empty();
}

bool toolIsEmulated() {
    return !emulatorWords().empty();
}

bool addressSpaceCanBeLimited() {
    const std::vector<std::string> emulator = emulatorWords();
    // qemu-arm 7.2 aborts on an assertion (page_set_flags, GUEST_ADDR_MAX) for every
    // reserved address space (-R) smaller than the whole 4 GiB: its page for kernel helpers
    // sits at 0xFFFF0000, outside any smaller one.
    return emulator.empty() ||
           std::filesystem::path(emulator.front()).filename().string() != "qemu-arm";
}

#ifdef _WIN32

namespace {

std::wstring widened(const std::string& utf8) {
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    return wide;
}

// One argument quoted so that the C runtime's command-line parser gives it back
// unchanged: backslashes double only where they precede a quote.
std::wstring quoteArgument(const std::wstring& argument) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::string narrowed(const std::wstring& wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), bytes,
                        nullptr, nullptr);
    return utf8;
}

// `path` in UTF-8, opened for writing by a child that inherits the handle: made anew, or
// with OPEN_EXISTING a device that is already there.
HANDLE createInheritable(const std::string& path, DWORD disposition = CREATE_ALWAYS) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(widened(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The system's words for GetLastError's code, for a failure that must say why.
std::string lastErrorText() {
    const DWORD code = GetLastError();
    char text[512] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    return "error " + std::to_string(code) + ": " + text;
}

std::string drain(HANDLE pipe) {
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        text.append(chunk, got);
    }
    return text;
}

} // namespace

// The program sits beside the test directory's parent: BUILD/tests/x.exe, BUILD/bwtally.exe.
// In UTF-8, as runTool takes every name; the build folder may hold any character.
std::string toolPath() {
    std::wstring self(32768, L'\0'); // the longest path Windows has
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    std::string path = narrowed(self);
    path = path.substr(0, path.find_last_of("\\/"));
    path = path.substr(0, path.find_last_of("\\/"));
    return path + "\\" + BWTALLY_PROGRAM_NAME;
}

RunResult runTool(const std::string& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
    const std::string& captures = captureDirectory(directory, options);
    const std::string outPath = captures + "\\stdout.txt";
    const std::string errPath = captures + "\\stderr.txt";
    std::wstring commandLine = quoteArgument(widened(toolPath()));
    for (const auto& argument : arguments) {
        commandLine += L' ';
        commandLine += quoteArgument(widened(argument));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE pipeRead = INVALID_HANDLE_VALUE;
    if (options.output == Output::Pipe || options.output == Output::BrokenPipe) {
        if (!CreatePipe(&pipeRead, &out, &inherit, 0) ||
            !SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0)) {
            ADD_FAILURE() << "CreatePipe: " << lastErrorText();
            return {};
        }
        if (options.output == Output::BrokenPipe) {
            CloseHandle(pipeRead);
            pipeRead = INVALID_HANDLE_VALUE;
        }
    } else if (options.output == Output::File || options.output == Output::DeviceFull) {
        // Wine's drive Z: is the Unix root, so Z:\dev\full is Linux's full device.
        out = options.output == Output::File ? createInheritable(outPath)
                                             : createInheritable("Z:\\dev\\full", OPEN_EXISTING);
        if (out == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot create the program's output: " << lastErrorText();
            return {};
        }
    }
    HANDLE err = createInheritable(errPath);
    if (err == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << errPath << ": " << lastErrorText();
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
        }
        return {};
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    RunResult result;
    const std::wstring workingDirectory = widened(directory);
    // Under Wine, when many processes start at once (ctest -j), CreateProcessW now and then
    // fails with ERROR_INTERNAL_ERROR (1359) before the new process runs a single
    // instruction: a start-up race of Wine's, seen once in about twelve runs of the whole
    // suite and always at the start of a run. That error alone is retried, a few times.
    // Any other failure is reported at once, with the system's reason.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 workingDirectory.c_str(), &startup, &process);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
        Sleep(100);
    }
    // Taken before CloseHandle, which may set it again.
    const std::string startFailure = started ? "" : lastErrorText();
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    CloseHandle(err);
    if (!started) {
        // Never mistaken for a wrong answer: the test fails with the system's reason.
        ADD_FAILURE() << "CreateProcessW could not start " << toolPath() << ": " << startFailure;
        collectCaptures(result, options, outPath, errPath);
        return result;
    }
    if (pipeRead != INVALID_HANDLE_VALUE) {
        result.out = drain(pipeRead);
        CloseHandle(pipeRead);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    result.status = static_cast<int>(exitCode);
    collectCaptures(result, options, outPath, errPath);
    return result;
}

#else

namespace {

// Root reads any file whatever its permissions; a test of a file the user can't read runs
// the program as nobody (65534 on Debian) instead.
constexpr gid_t kNobody = 65534;

// The child's steps before exec, each of which may fail; kChildSteps names them.
enum ChildStep {
    BecomeNobody,
    ChangeDirectory,
    RedirectStdout,
    RedirectStderr,
    OpenDevNull,
    RedirectStdin,
    LimitAddressSpace,
    LimitFileSize,
    Exec
};

// What the child reports through its close-on-exec pipe when a step before exec fails: the
// step and its errno. An exec that succeeds closes the pipe with nothing written.
struct ChildFailure {
    ChildStep step;
    int error; // errno
};
constexpr const char* kChildSteps[] = {"setgroups/setgid/setuid to nobody",
                                       "chdir",
                                       "dup2 stdout",
                                       "dup2 stderr",
                                       "open /dev/null",
                                       "dup2 stdin",
                                       "setrlimit RLIMIT_AS",
                                       "setrlimit RLIMIT_FSIZE",
                                       "execvp"};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void failChild(int reportFd, ChildStep step) {
    const ChildFailure failure{step, errno};
    // Nothing more can be done if even this fails: the parent then sees status 127 alone.
    // Kept in a variable, as a cast to void doesn't silence a fortified write's
    // warn_unused_result.
    [[maybe_unused]] const ssize_t written = write(reportFd, &failure, sizeof failure);
    _exit(127);
}

[[noreturn]] void startChild(const std::string& directory, const std::vector<char*>& argv,
                             const RunOptions& options, bool limitAddressSpace, int outFd,
                             int errFd, int reportFd) {
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        failChild(reportFd, BecomeNobody);
    }
    if (chdir(directory.c_str()) != 0) {
        failChild(reportFd, ChangeDirectory);
    }
    if (options.output != Output::Closed && dup2(outFd, STDOUT_FILENO) < 0) {
        failChild(reportFd, RedirectStdout);
    }
    if (dup2(errFd, STDERR_FILENO) < 0) {
        failChild(reportFd, RedirectStderr);
    }
    // Close-on-exec, so that only its copy at descriptor 0 reaches the program.
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) {
        failChild(reportFd, OpenDevNull);
    }
    if (dup2(devNull, STDIN_FILENO) < 0) {
        failChild(reportFd, RedirectStdin);
    }
    // Closed last, once nothing else is opened here: the program starts with no descriptor
    // 1 at all, and its own first open takes that number.
    if (options.output == Output::Closed) {
        close(STDOUT_FILENO);
    }
    if (limitAddressSpace) {
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            failChild(reportFd, LimitAddressSpace);
        }
    }
    if (options.output == Output::OverLimit) {
        const rlimit noBytes{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &noBytes) != 0) {
            failChild(reportFd, LimitFileSize);
        }
    }
    execvp(argv[0], argv.data());
    failChild(reportFd, Exec);
}

// A pseudo-terminal in raw mode, so that what the program writes arrives unchanged: the
// master end is returned, the end the program writes to in `terminal`. -1 on failure.
int openTerminal(int& terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name =
        master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    terminal = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios raw{};
    if (terminal < 0 || tcgetattr(terminal, &raw) != 0) {
        close(master);
        return -1;
    }
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    return master;
}

// A pipe whose two ends close on exec (POSIX pipe and fcntl: macOS has no pipe2). The
// tests start one child at a time, so no other fork can inherit the ends in between.
bool openPipe(int (&fds)[2]) {
    if (pipe(fds) != 0) {
        return false;
    }
    if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    return true;
}

// Reads to the end; a terminal's master end reports EIO once the program has closed it.
std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

} // namespace

std::string toolPath() {
    return BWTALLY_PROGRAM;
}

RunResult runTool(const std::string& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
    const std::string& captures = captureDirectory(directory, options);
    const std::string outPath = captures + "/.stdout";
    const std::string errPath = captures + "/.stderr";
    std::vector<std::string> words = options.wrapper;
    const std::vector<std::string> environmentWrapper = wrapperWords();
    words.insert(words.end(), environmentWrapper.begin(), environmentWrapper.end());
    const std::vector<std::string> emulator = emulatorWords();
    words.insert(words.end(), emulator.begin(), emulator.end());
    if (!emulator.empty() && options.addressSpaceLimit != 0) {
        // qemu-user reserves address space of its own, far beyond any limit here: the
        // program's memory is bounded by the guest address space it gets instead.
        words.push_back("-R");
        words.push_back(std::to_string(options.addressSpaceLimit));
    }
    words.push_back(options.program.empty() ? toolPath() : options.program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int outFd = -1;
    int pipeFds[2] = {-1, -1};
    if (options.output == Output::Pipe || options.output == Output::BrokenPipe) {
        if (!openPipe(pipeFds)) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return {};
        }
        outFd = pipeFds[1];
        if (options.output == Output::BrokenPipe) {
            close(pipeFds[0]);
            pipeFds[0] = -1;
        }
    } else if (options.output == Output::Terminal) {
        // The terminal's master end is read like the pipe's.
        pipeFds[0] = openTerminal(outFd);
        if (pipeFds[0] < 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return {};
        }
    } else if (options.output == Output::DeviceFull) {
        outFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
        outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // Under the file-size limit standard error goes to a pipe, which no such limit bounds,
    // so that the program's line about the failed write can be read.
    int errPipe[2] = {-1, -1};
    const bool errThroughPipe = options.output == Output::OverLimit && openPipe(errPipe);
    const int errFd = errThroughPipe
                          ? errPipe[1]
                          : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int reportFds[2] = {-1, -1};
    if (outFd < 0 || errFd < 0 || !openPipe(reportFds)) {
        ADD_FAILURE() << "cannot prepare the program's output in " << captures << ": "
                      << std::strerror(errno);
        close(outFd);
        close(errFd);
        close(pipeFds[0]);
        if (errThroughPipe) {
            close(errPipe[0]);
        }
        return {};
    }

    // Under an emulator the limit is the guest's address space instead (-R above).
    const bool limitAddressSpace = options.addressSpaceLimit != 0 && emulator.empty();
    const pid_t child = fork();
    if (child == 0) {
        startChild(directory, argv, options, limitAddressSpace, outFd, errFd, reportFds[1]);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    close(outFd);
    close(errFd);
    close(reportFds[1]);
    RunResult result;
    if (pipeFds[0] >= 0) {
        result.out = drain(pipeFds[0]);
        close(pipeFds[0]);
    }
    std::string errThroughPipeText;
    if (errThroughPipe) {
        errThroughPipeText = drain(errPipe[0]);
        close(errPipe[0]);
    }
    int waitStatus = 0;
    const bool waited = child > 0 && waitpid(child, &waitStatus, 0) == child;
    // Once the child is gone its report, if any, is whole in the pipe.
    ChildFailure failure{};
    if (child > 0 && read(reportFds[0], &failure, sizeof failure) == sizeof failure) {
        ADD_FAILURE() << "could not start " << words[0] << ": " << kChildSteps[failure.step] << ": "
                      << std::strerror(failure.error);
    }
    close(reportFds[0]);
    if (!waited) {
        return result;
    }
    if (WIFEXITED(waitStatus)) {
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
    }
    collectCaptures(result, options, outPath, errPath);
    if (errThroughPipe) {
        result.err = errThroughPipeText;
    }
    return result;
}

#endif

} // namespace testrun
