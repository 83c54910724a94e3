// The tests' gswin64c.exe under Wine: runs a Linux Ghostscript (Wine starts a Unix program
// it is handed) with this program's arguments, and gives back what it printed and its exit
// status as a Windows Ghostscript would. Wine gives a Unix program no process handle to wait
// on, and no pipe as its output (a file, yes): so Ghostscript runs in a shell that writes its
// output and its errors to files in the working folder, and its status last; this program
// passes the output on as it grows, then the errors, then ends with the status.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

bool exists(const wchar_t* name) {
    return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES;
}

// Passes on what `from` holds past `offset`; the new offset.
unsigned long long passOn(HANDLE from, unsigned long long offset, HANDLE to) {
    char chunk[1 << 16];
    DWORD got = 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    SetFilePointerEx(from, at, nullptr, FILE_BEGIN);
    while (ReadFile(from, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        DWORD written = 0;
        if (!WriteFile(to, chunk, got, &written, nullptr)) {
            ExitProcess(1); // the reader went away, as a Ghostscript's would see
        }
        offset += got;
    }
    return offset;
}

HANDLE openShared(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

int wmain() {
    wchar_t ghostscript[MAX_PATH] = L"/usr/bin/gs";
    GetEnvironmentVariableW(L"BWTALLY_TEST_GHOSTSCRIPT", ghostscript, MAX_PATH);
    std::wstring line = GetCommandLineW();
    // Past our own name, quoted or not: the arguments as they were given (none holds a
    // blank or a quote).
    std::size_t at = 0;
    if (!line.empty() && line[0] == L'"') {
        at = line.find(L'"', 1);
        at = at == std::wstring::npos ? line.size() : at + 1;
    } else {
        while (at < line.size() && line[at] != L' ' && line[at] != L'\t') {
            ++at;
        }
    }
    // The files named by this process, so that runs at once in one folder (a document's
    // pages in runs, -j) keep apart.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId());
    const std::wstring out = L"standin-out-" + tag, err = L"standin-err-" + tag,
                       statusFile = L"standin-status-" + tag;
    DeleteFileW(statusFile.c_str());
    std::wstring command = L"\"Z:\\bin\\sh\" -c \"" + std::wstring(ghostscript) + L" $* " + L">" +
                           out + L" 2>" + err + L"; echo $? >" + statusFile + L".part; " + L"mv " +
                           statusFile + L".part " + statusFile + L"\" sh" + line.substr(at);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
        return 1;
    }
    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE output = INVALID_HANDLE_VALUE;
    unsigned long long passed = 0;
    for (;;) {
        const bool ended = exists(statusFile.c_str());
        if (output == INVALID_HANDLE_VALUE) {
            output = openShared(out.c_str());
        }
        if (output != INVALID_HANDLE_VALUE) {
            passed = passOn(output, passed, standardOutput);
        }
        if (ended) {
            break;
        }
        Sleep(2);
    }
    const HANDLE errors = openShared(err.c_str());
    if (errors != INVALID_HANDLE_VALUE) {
        passOn(errors, 0, GetStdHandle(STD_ERROR_HANDLE));
    }
    char status[16] = {};
    DWORD got = 0;
    const HANDLE told = openShared(statusFile.c_str());
    ReadFile(told, status, sizeof status - 1, &got, nullptr);
    return atoi(status);
}
