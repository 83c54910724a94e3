// platform.h - what the driver needs of the system, the same calls on Linux
// (platform_posix.cpp) and Windows (platform_windows.cpp): names as the driver holds them
// (wide strings) and as the system opens them, text to the standard streams, the output's
// temporary files and their renaming into place, a file's identity, the stop signals,
// threads, the processors to run on, and Ghostscript's process for the documents.
//
// The readers and document.cpp hold a name as a byte string (picture::Picture::path): on
// Linux the system's own bytes, on Windows the UTF-16 name as WTF-8 (UTF-8 that also
// carries a lone surrogate, which a Windows name may hold), opened through its UTF-16 form.
//
// Every name here is a wide string as the driver holds it: on Linux the bytes decoded from
// UTF-8 with surrogateescape (text.h), as Python holds them, encoded back as the system is
// called; on Windows the UTF-16 the system holds. A failure is the system's own error code
// (errno; GetLastError on Windows), told in the Python converter's words by messageOf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
// Without min and max as macros (the readers use std::min), nor the RPC headers' boolean
// (libjpeg's own).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace platform {

#ifdef _WIN32
using NativeChar = wchar_t; // wmain's arguments
// What ends a folder's part of a name: either slash, as Windows and its Python take them.
inline constexpr const wchar_t* kFolderSeparators = L"\\/";
#else
using NativeChar = char; // main's arguments: bytes
inline constexpr const wchar_t* kFolderSeparators = L"/";
#endif

// A system call's failure: its error code, 0 for none.
struct Failure {
    long code = 0;
};

// The system's words for a failure, as Python's strerror gives them ("No such file or
// directory", "Permission denied", ...).
std::wstring messageOf(const Failure& failure);
// Whether the failure is a reader of a pipe gone away (Python's BrokenPipeError).
bool isBrokenPipe(const Failure& failure);

// --- Start-up.

// First thing in main: each standard stream checked (whether it was open), a closed one
// held on the null device so that no file of ours takes its number; a write to a pipe
// whose reader is gone made a failed write, as Python has it, not a signal; the limit of
// open files raised as far as it goes (each output's temporary may hold one).
void startUp();

// The command line's arguments after the program's name.
std::vector<std::wstring> arguments(int argc, NativeChar** argv);

// An environment variable's value; false when it is not set.
bool environment(const char* name, std::wstring& value);

// The name as the readers open it (picture::Picture::path): the system's bytes on Linux,
// WTF-8 on Windows; nameOf turns it back.
std::string systemPath(const std::wstring& name);
std::wstring nameOf(const std::string& path);

// The pictures as the program takes them: on Windows each with * or ? that names no file as
// the files it matches (Windows' shells leave wildcards to the program), as the Python
// converter expands them; on Linux the shell has done it, and they are as given.
std::vector<std::wstring> expandWildcards(const std::vector<std::wstring>& pictures);

// --- Files as the readers open them, by the name they hold.

// std::fopen(path, "rb") by the name as the readers hold it: null when it can't be opened.
std::FILE* openForReading(const std::string& path);
// A 64-bit position in a file so opened (off_t and long are 32 bits on 32-bit MinGW, long on
// 64-bit Windows too): false when the seek fails.
bool seekTo(std::FILE* file, std::uint64_t offset);
// The file's length, the position left at its end; false when it can't be told.
bool lengthOf(std::FILE* file, std::uint64_t& length);
#ifdef _WIN32
// The UTF-16 name a reader's path stands for, for a library that opens by name (TIFFOpenW).
std::wstring wideName(const std::string& path);
#endif

// --- The standard streams.

enum class Stream { Output, Error };

// Whether the stream was open when the program started.
bool isOpen(Stream stream);

// The columns of the terminal that standard output is, or 0 when it is none.
int terminalColumns();

// Writes `text` whole, each "\n" as the system ends a line; false with the failure (a
// stream that takes only part of it is a full disk).
bool writeText(Stream stream, const std::wstring& text, Failure& failure);

// --- Files, by name.

// A file's identity, as os.stat tells it (links followed): `known` false when there is
// no file to tell.
struct Identity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
};
Identity identityOf(const std::wstring& name);
bool sameIdentity(const Identity& a, const Identity& b);

// The place a name names once every link is resolved, made absolute and compared as the
// system compares names: os.path.normcase(os.path.realpath(name)).
std::wstring placeOf(const std::wstring& name);

// Whether anything is at the name, a dangling link too (os.path.lexists).
bool lexists(const std::wstring& name);

// Whether the name is a regular file and no link to one.
bool isPlainFile(const std::wstring& name);

// Whether Python's open(name, "rb") would open it: the failure of the opening, or of a
// folder, which is no file to read.
bool canOpenToRead(const std::wstring& name, Failure& failure);

// The mode a plain new file gets here: 0666 less the umask (read once, at start-up).
unsigned newFileMode();

// A page's temporary file beside its output. Where the file system allows, a file of no
// name (Linux's O_TMPFILE), which no one sees and which leaves nothing wherever the run
// ends, given its name only once it is whole; else a hidden file beside the output,
// ".NAME.XXXXXXXX.tmp" as the Python converter names it, renamed into place.
struct Temporary {
    int descriptor = -1; // the nameless file's, open from its making to its placing (Linux)
    std::wstring path;   // the hidden file's name, when it has one
};

// An empty temporary beside output `name`; false with the failure of its making.
bool makeTemporary(const std::wstring& name, Temporary& temporary, Failure& failure);

// A page being written into its temporary (on any thread).
struct Writing {
    std::intptr_t handle = -1; // a descriptor on Linux, a HANDLE on Windows
    bool own = false;          // opened here (a hidden file's), closed by finishWriting
};

// The temporary opened for writing, from its start; a hidden one is opened, never made: one
// the main thread has removed (the run was stopped) stays removed, and the page fails.
bool startWriting(const Temporary& temporary, Writing& writing, Failure& failure);
bool writeAll(Writing& writing, const std::uint8_t* bytes, std::size_t count, Failure& failure);
// The file given a new file's mode and closed when it is ours; false with the failure.
bool finishWriting(Writing& writing, bool ok, Failure& failure);

// The temporary put at `name`, replacing what is there (a file, a link): the nameless one
// linked there (through a hidden name and a rename when something is there), the hidden
// one renamed. Then the temporary is gone. False with the failure, the temporary kept.
bool placeTemporary(Temporary& temporary, const std::wstring& name, Failure& failure);

// The temporary removed (a nameless one closed), whatever was made of it.
void discardTemporary(Temporary& temporary);

// A hard link to the regular file at `name`, beside it ("." NAME "." 8 characters
// ".tmp.old"), before -f replaces it; false where none can be made (no hard links there).
bool linkBeside(const std::wstring& name, std::wstring& link);

// os.replace: `from` renamed to `to`, replacing it.
bool replaceFile(const std::wstring& from, const std::wstring& to, Failure& failure);

void removeQuietly(const std::wstring& name);

// --- Stops: SIGINT (unless the caller ignores it: a background job, nohup), SIGTERM and
// SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's closing on Windows. A stop is
// only noted, and the driver acts on it where it is ready to: nothing is interrupted.

// Puts the handlers in place.
void setUpStops();
// The first stop's signal, 0 while none came.
int stopSignal();
// Whether a stop came: polled by the readers between bands.
bool stopped();
// The exit status of a run that a stop ended: 128 + the signal's number.
int stopStatus(int signal);

// --- Threads, mutexes and conditions, plain wrappers that never throw. Each thread
// started runs with the stop signals blocked: they reach the main thread.

struct Thread {
#ifdef _WIN32
    HANDLE handle = nullptr;
#else
    pthread_t handle{};
#endif
};
// False when no thread can be had (then nothing was started).
bool startThread(Thread& thread, void (*run)(void*), void* argument);
void joinThread(Thread& thread);

struct Mutex {
#ifdef _WIN32
    SRWLOCK lock = SRWLOCK_INIT;
#else
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
};
void lock(Mutex& mutex);
void unlock(Mutex& mutex);

struct Condition {
#ifdef _WIN32
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
#else
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
#endif
};
// Waits on `condition`, `mutex` held.
void wait(Condition& condition, Mutex& mutex);
void wakeAll(Condition& condition);

// The processors this process may run on (at least 1).
unsigned processorsToRunOn();

// --- Ghostscript's process, for document.cpp: names in the readers' form (systemPath's).

// A pipe's end, a file or a process: a descriptor or a process id on Linux, a HANDLE on
// Windows; kNone for none.
using Handle = std::intptr_t;
constexpr Handle kNone = -1;

// Ghostscript's program: "gs" in the first of PATH's folders that holds it as an executable
// file on Linux; gswin64c.exe, then gswin32c.exe on Path, else the newest the installer
// recorded in the registry, else in Program Files' gs folder on Windows. Never the working
// folder. Empty when there is none.
std::string findGhostscript();

// A folder of ours in the temporary folder, as Python's tempfile.mkdtemp makes it; false
// with the refusal ("No usable temporary directory found in [...]").
bool makeScratch(std::string& folder, std::wstring& refusal);
// The folder and all it holds removed, links never followed.
void removeFolder(const std::string& folder);
// The document at `path` under the name `inside` (a name in our folder): a link to it
// (a symbolic link on Linux, a hard link on Windows), else a copy. The refusal, or empty.
std::wstring placeDocument(const std::string& path, const std::string& inside);

// A pipe, neither end inherited by a program started; false with the failure.
bool makePipe(Handle& readEnd, Handle& writeEnd, Failure& failure);
// A new file in `folder` for a run's standard error, open for writing; its name in `name`
// (also when it fails, for the refusal). kNone with the failure.
Handle makeErrorsFile(const std::string& folder, std::string& name, Failure& failure);
void closeHandle(Handle handle);

// Starts `program` with `arguments` (all ours, never a shell), in `folder`, its temporary
// files there too (TMPDIR; TEMP and TMP on Windows), its input empty, its standard output
// and error `output` and `errors`; false with the failure that kept it from starting.
bool startProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder, Handle output, Handle errors, Handle& process,
                  Failure& failure);
// The program's exit status once it has ended, killed first when `kill`: its code, or on
// Linux 128 and the signal that ended it (anything but 0 is a failure). The process is
// then gone.
int waitProgram(Handle process, bool kill);
// What `from` (a pipe's end) gives, up to `wanted` bytes, waiting for some: the count read;
// 0 at its end or on an error; -1 when `stopped` (polled while it waits; null: never) became
// true first.
long readSome(Handle from, std::uint8_t* into, std::size_t wanted, bool (*stopped)());

} // namespace platform
