#include "run_tool.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testrun {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void startChild(const std::string& directory, const std::vector<char*>& argv,
                             const RunOptions& options, int outFd, int errFd) {
    if (chdir(directory.c_str()) != 0) {
        _exit(126);
    }
    if (options.output == Output::Closed) {
        close(STDOUT_FILENO);
    } else {
        dup2(outFd, STDOUT_FILENO);
    }
    dup2(errFd, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    if (options.addressSpaceLimit != 0) {
        const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

// BWTALLY_TOOL_WRAPPER, split at blanks: a command such as valgrind that runs the program.
std::vector<std::string> wrapperWords() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("BWTALLY_TOOL_WRAPPER");
    std::istringstream stream(wrapper != nullptr ? wrapper : "");
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

} // namespace

std::string toolPath() {
    return BWTALLY_PROGRAM;
}

bool toolIsWrapped() {
    return !wrapperWords().empty();
}

RunResult runTool(const std::string& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
    const std::string outPath = directory + "/.stdout";
    const std::string errPath = directory + "/.stderr";
    std::vector<std::string> words = wrapperWords();
    words.push_back(toolPath());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int outFd = -1;
    int pipeFds[2] = {-1, -1};
    if (options.output == Output::BrokenPipe) {
        if (pipe(pipeFds) != 0) {
            return {};
        }
        close(pipeFds[0]);
        outFd = pipeFds[1];
    } else if (options.output == Output::DeviceFull) {
        outFd = open("/dev/full", O_WRONLY);
    } else {
        outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    const pid_t child = fork();
    if (child == 0) {
        startChild(directory, argv, options, outFd, errFd);
    }
    close(outFd);
    close(errFd);
    RunResult result;
    int waitStatus = 0;
    if (child < 0 || waitpid(child, &waitStatus, 0) != child) {
        return result;
    }
    if (WIFEXITED(waitStatus)) {
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
    }
    if (options.output == Output::File) {
        result.out = slurp(outPath);
    }
    result.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

} // namespace testrun
