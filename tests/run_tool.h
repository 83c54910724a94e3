// Runs the built program as a user would and captures what it leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testrun {

// Where the program's standard output goes.
enum class Output {
    File,       // a file, read back into `RunResult::out`
    Pipe,       // a pipe, read into `RunResult::out`
    Closed,     // no standard output at all
    BrokenPipe, // a pipe whose reading end is already closed
    DeviceFull, // /dev/full, where every write fails (Linux, and Windows under Wine)
    OverLimit,  // a file, under a file-size limit of 0 bytes (Linux only)
    Terminal,   // a pseudo-terminal in raw mode, read into `RunResult::out` (Linux only)
};

struct RunOptions {
    Output output = Output::File;
    std::uint64_t addressSpaceLimit = 0; // bytes, 0 for none (Linux; see addressSpaceCanBeLimited)
    std::string captureDirectory;        // where the output is captured; "" for the run's own
    bool unprivileged = false;           // as root, run the program as the user nobody (Linux only)
    std::vector<std::string> wrapper;    // a command that runs the program (strace, say)
    std::string program;                 // the program to run; "" for the built one
};

// The default options with standard output sent to `output`.
inline RunOptions writingTo(Output output) {
    RunOptions options;
    options.output = output;
    return options;
}

struct RunResult {
    int status = -1; // exit status; -1 when the program did not exit normally
    int signal = 0;  // the signal that ended it, 0 when it exited
    std::string out; // standard output, byte for byte
    std::string err; // standard error, byte for byte
};

// Runs the program in `directory` with `arguments` (without the program's own name). The
// arguments are bytes on Linux and UTF-8 on Windows, where they are passed on in UTF-16.
RunResult runTool(const std::string& directory, const std::vector<std::string>& arguments,
                  const RunOptions& options = {});

// Path of the built program.
std::string toolPath();

// True when BWTALLY_TOOL_WRAPPER names a command (valgrind, say) that runs the program.
bool toolIsWrapped();

// True when the program is a cross build that runs under an emulator (qemu-user).
bool toolIsEmulated();

// True when RunOptions::addressSpaceLimit can bound the program's memory here: natively
// an RLIMIT_AS, under qemu-user the guest's address space (-R), which qemu-arm can't do.
bool addressSpaceCanBeLimited();

} // namespace testrun
