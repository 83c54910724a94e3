// platform_posix.cpp - platform.h on Linux (and any POSIX system; O_TMPFILE and /proc are
// Linux's, used where they are and passed over where they are not). Ghostscript is started
// with posix_spawn, read through a pipe polled so that a stop is seen, killed with SIGKILL.
//
// A page's temporary is made with O_TMPFILE in the output's folder: a file with no name,
// which nothing can see half-written and which vanishes with its descriptor however the
// run ends. Once the picture is whole it is linked into place, by linkat through
// /proc/self/fd (or AT_EMPTY_PATH where /proc is missing), straight to the output's name
// when nothing is there, else to a hidden name renamed over the output. Where the file
// system has no O_TMPFILE (or the descriptors run short, or the hidden name the Python
// converter would make is too long for the folder) the temporary is the Python converter's
// own: ".NAME.XXXXXXXX.tmp" beside the output, renamed into place.
#include "platform.h"

#include "text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#include <ftw.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

bool outputWasOpen = true;
bool errorWasOpen = true;
unsigned fileMode = 0644;
// The nameless temporaries held open at once, and how many the limit of open files
// leaves for them (the rest is kept for the readers, Ghostscript's pipes, ...).
std::atomic<long> anonymousHeld{0};
long anonymousBudget = 0;
std::atomic<std::uint32_t> nameCounter{0};
std::atomic<int> firstStop{0};

// --- Names as the system holds them.

std::string bytesOf(const std::wstring& name) {
    return text::toSystem(name);
}

// posixpath.split: the head (its trailing slashes dropped, unless all slashes) and tail.
void splitPath(const std::string& path, std::string& head, std::string& tail) {
    const std::size_t slash = path.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    head = path.substr(0, cut);
    tail = path.substr(cut);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') {
            head.pop_back();
        }
    }
}

// posixpath.join(a, b).
std::string joinPath(const std::string& a, const std::string& b) {
    if (!b.empty() && b[0] == '/') {
        return b;
    }
    if (a.empty() || a.back() == '/') {
        return a + b;
    }
    return a + "/" + b;
}

// posixpath.normpath.
std::string normalPath(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    std::size_t initialSlashes = path[0] == '/' ? 1 : 0;
    if (path.compare(0, 2, "//") == 0 && path.compare(0, 3, "///") != 0) {
        initialSlashes = 2;
    }
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part != ".." || (initialSlashes == 0 && parts.empty()) ||
            (!parts.empty() && parts.back() == "..")) {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string joined(initialSlashes, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        joined += (i == 0 ? "" : "/") + parts[i];
    }
    return joined.empty() ? "." : joined;
}

// posixpath._joinrealpath (Python 3.11, not strict): `rest` resolved onto `path`, link by
// link; false (with what is left joined on) at a loop of links.
struct Seen {
    bool resolved = false;
    std::string path;
};

bool joinRealPath(std::string& path, std::string rest, std::map<std::string, Seen>& seen) {
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
        path.assign(1, '/');
    }
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!path.empty()) {
                std::string head, tail;
                splitPath(path, head, tail);
                path = tail == ".." ? joinPath(joinPath(head, ".."), "..") : head;
            } else {
                path = "..";
            }
            continue;
        }
        const std::string next = joinPath(path, name);
        struct stat status {};
        if (lstat(next.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            path = next;
            continue;
        }
        const auto known = seen.find(next);
        if (known != seen.end()) {
            if (known->second.resolved) {
                path = known->second.path;
                continue;
            }
            path = joinPath(next, rest); // a loop of links
            return false;
        }
        seen[next] = Seen{};
        std::string target(4096, '\0');
        const ssize_t length = readlink(next.c_str(), target.data(), target.size());
        target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        if (!joinRealPath(path, target, seen)) {
            path = joinPath(path, rest);
            return false;
        }
        seen[next] = Seen{true, path};
    }
    return true;
}

std::string currentFolder() {
    std::string folder(4096, '\0');
    while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE || folder.size() > (1u << 20)) {
            return "/";
        }
        folder.resize(folder.size() * 2);
    }
    folder.resize(std::strlen(folder.c_str()));
    return folder;
}

// os.path.dirname and os.path.basename.
std::string folderOf(const std::string& name) {
    std::string head, tail;
    splitPath(name, head, tail);
    return head.empty() ? "." : head;
}

std::string baseOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Eight characters of tempfile's alphabet, new at each call: the process, the time and a
// count mixed (32-bit wrapping arithmetic); a name taken is tried again.
std::string randomTag() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint32_t mixed = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    mixed ^= static_cast<std::uint32_t>(now.tv_nsec) * 40503u;
    mixed += (nameCounter.fetch_add(1) + 1) * 2246822519u;
    std::string tag;
    for (int i = 0; i < 8; ++i) {
        mixed ^= mixed >> 15;
        mixed *= 2246822519u;
        mixed ^= mixed >> 13;
        tag += kAlphabet[mixed % (sizeof kAlphabet - 1)];
    }
    return tag;
}

// ".NAME.XXXXXXXX.tmp" beside `name`, as tempfile.mkstemp names the Python converter's.
std::string hiddenBeside(const std::string& name, const char* suffix) {
    std::string hidden(1, '.');
    hidden.append(baseOf(name)).append(1, '.').append(randomTag()).append(suffix);
    return joinPath(folderOf(name), hidden);
}

constexpr std::size_t kHiddenExtra = 14; // ".", ".", 8 characters, ".tmp"

bool nameFits(const std::string& name, std::size_t extra) {
    const long most = pathconf(folderOf(name).c_str(), _PC_NAME_MAX);
    return baseOf(name).size() + extra <= static_cast<std::size_t>(most > 0 ? most : 255);
}

// The nameless file linked at `name`: through /proc/self/fd, which needs no privilege,
// else by AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH) where /proc is missing.
bool linkDescriptor(int descriptor, const std::string& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(descriptor);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno == ENOENT && access("/proc/self/fd", X_OK) != 0) {
        return linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
    }
    return false;
}

extern "C" void noteStop(int signal) {
    int none = 0;
    firstStop.compare_exchange_strong(none, signal); // the first stop is the one told
}

struct Start {
    void (*run)(void*);
    void* argument;
};

extern "C" void* startRoutine(void* start) {
    const Start begun = *static_cast<Start*>(start);
    std::free(start);
    begun.run(begun.argument);
    return nullptr;
}

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// --- Ghostscript's road: files, folders and its runs.

// How long a wait on Ghostscript lasts before `stopped` is asked again.
constexpr int kPollMilliseconds = 100;

// Python's os.path.abspath: the working folder before a relative path, then . and ..
// taken away as written.
std::string absolutePath(const std::string& path) {
    std::string whole = path;
    if (path.empty() || path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) {
            return path;
        }
        whole = std::string(here) + "/" + path;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('/', start);
        end = end == std::string::npos ? whole.size() : end;
        const std::string part = whole.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // Python keeps a leading "//" (POSIX leaves its meaning open), and only two.
    std::string normal =
        whole.compare(0, 2, "//") == 0 && whole.compare(0, 3, "///") != 0 ? "/" : "";
    for (const std::string& part : parts) {
        normal += "/" + part;
    }
    return normal.empty() ? "/" : normal;
}

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

extern "C" int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0; // on through the rest, whatever this one did
}

// The environment of ours, with TMPDIR our folder.
std::vector<std::string> childEnvironment(const std::string& scratch) {
    std::vector<std::string> variables;
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "TMPDIR=", 7) != 0) {
            variables.push_back(*variable);
        }
    }
    variables.push_back("TMPDIR=" + scratch);
    return variables;
}

// Waits until `from` can be read: true; false when `stopped` became true first.
bool readable(int from, bool (*stopped)()) {
    for (;;) {
        if (stopped != nullptr && stopped()) {
            return false;
        }
        pollfd wanted{from, POLLIN, 0};
        const int ready = poll(&wanted, 1, stopped == nullptr ? -1 : kPollMilliseconds);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return true; // the read that follows tells what is wrong
        }
    }
}

} // namespace

std::wstring messageOf(const Failure& failure) {
    char buffer[256];
    return text::fromSystem(strerror_r(static_cast<int>(failure.code), buffer, sizeof buffer));
}

bool isBrokenPipe(const Failure& failure) {
    return failure.code == EPIPE;
}

// --- Start-up.

void startUp() {
#ifdef __GLIBC__
    // Each page's bits and bands are blocks of a megabyte or more, freed and asked for again
    // a page later. glibc maps a fresh block from the system for each (its threshold grows
    // only past the size freed), which the system then zeroes and faults in page by page;
    // kept in the heap, they are used again.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
    for (int stream = 0; stream <= 2; ++stream) {
        if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (stream == 1) {
            outputWasOpen = false;
        } else if (stream == 2) {
            errorWasOpen = false;
        }
        const int nowhere = open("/dev/null", O_RDWR);
        if (nowhere >= 0 && nowhere != stream) {
            dup2(nowhere, stream);
            close(nowhere);
        }
    }
    std::signal(SIGPIPE, SIG_IGN); // as Python: a reader gone away is EPIPE, not death
    const mode_t mask = umask(0);
    umask(mask);
    fileMode = 0666 & ~static_cast<unsigned>(mask);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        const rlim_t reserve = 256; // for the readers, Ghostscript's pipes, the threads
        anonymousBudget = files.rlim_cur == RLIM_INFINITY ? 1 << 20
                          : files.rlim_cur > reserve ? static_cast<long>(files.rlim_cur - reserve)
                                                     : 0;
    }
}

std::vector<std::wstring> arguments(int argc, NativeChar** argv) {
    std::vector<std::wstring> taken;
    for (int i = 1; i < argc; ++i) {
        taken.push_back(text::fromSystem(argv[i]));
    }
    return taken;
}

bool environment(const char* name, std::wstring& value) {
    const char* found = std::getenv(name);
    if (found == nullptr) {
        return false;
    }
    value = text::fromSystem(found);
    return true;
}

std::string systemPath(const std::wstring& name) {
    return bytesOf(name);
}

std::wstring nameOf(const std::string& path) {
    return text::fromSystem(path);
}

std::vector<std::wstring> expandWildcards(const std::vector<std::wstring>& pictures) {
    return pictures; // the shell has expanded them
}

// --- Files as the readers open them.

std::FILE* openForReading(const std::string& path) {
    return std::fopen(path.c_str(), "rb");
}

bool seekTo(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(INT64_MAX) &&
           fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool lengthOf(std::FILE* file, std::uint64_t& length) {
    if (fseeko(file, 0, SEEK_END) != 0) {
        return false;
    }
    const off_t end = ftello(file);
    if (end < 0) {
        return false;
    }
    length = static_cast<std::uint64_t>(end);
    return true;
}

// --- The standard streams.

bool isOpen(Stream stream) {
    return stream == Stream::Output ? outputWasOpen : errorWasOpen;
}

int terminalColumns() {
    winsize size{};
    if (ioctl(1, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

namespace {

// Every byte to `descriptor`, through interruptions; a write that takes nothing is a full
// disk.
bool writeFully(int descriptor, const std::uint8_t* bytes, std::size_t count, Failure& failure) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t written = write(descriptor, bytes + done, count - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            failure.code = written < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool writeText(Stream stream, const std::wstring& text, Failure& failure) {
    const std::string bytes = text::toSystem(text);
    return writeFully(stream == Stream::Output ? 1 : 2,
                      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), failure);
}

// --- Files.

Identity identityOf(const std::wstring& name) {
    Identity identity;
    struct stat status {};
    if (stat(bytesOf(name).c_str(), &status) == 0) {
        identity.known = true;
        identity.device = static_cast<std::uint64_t>(status.st_dev);
        identity.file = static_cast<std::uint64_t>(status.st_ino);
    }
    return identity;
}

bool sameIdentity(const Identity& a, const Identity& b) {
    return a.known && b.known && a.device == b.device && a.file == b.file;
}

std::wstring placeOf(const std::wstring& name) {
    std::string path;
    std::map<std::string, Seen> seen;
    joinRealPath(path, bytesOf(name), seen);
    if (path.empty() || path[0] != '/') {
        path = joinPath(currentFolder(), path);
    }
    return text::fromSystem(normalPath(path)); // normcase changes nothing here
}

bool lexists(const std::wstring& name) {
    struct stat status {};
    return lstat(bytesOf(name).c_str(), &status) == 0;
}

bool isPlainFile(const std::wstring& name) {
    const std::string path = bytesOf(name);
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           lstat(path.c_str(), &status) == 0 && !S_ISLNK(status.st_mode);
}

bool canOpenToRead(const std::wstring& name, Failure& failure) {
    const int descriptor = open(bytesOf(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        failure.code = errno;
        return false;
    }
    struct stat status {};
    const bool folder = fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
    close(descriptor);
    if (folder) {
        failure.code = EISDIR; // Python's open() refuses a folder so
        return false;
    }
    return true;
}

unsigned newFileMode() {
    return fileMode;
}

bool makeTemporary(const std::wstring& name, Temporary& temporary, Failure& failure) {
    const std::string output = bytesOf(name);
    temporary = Temporary{};
    // The nameless file only where the Python converter's hidden one could be made too, so
    // that a name too long for it is refused alike.
    if (nameFits(output, kHiddenExtra) && anonymousHeld.load() < anonymousBudget) {
#ifdef O_TMPFILE
        const int descriptor =
            open(folderOf(output).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            ++anonymousHeld;
            temporary.descriptor = descriptor;
            return true;
        }
#endif
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = hiddenBeside(output, ".tmp");
        const int descriptor = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            close(descriptor);
            temporary.path = text::fromSystem(path);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    failure.code = errno;
    return false;
}

bool startWriting(const Temporary& temporary, Writing& writing, Failure& failure) {
    writing = Writing{};
    if (temporary.descriptor >= 0) {
        writing.handle = temporary.descriptor;
        if (ftruncate(temporary.descriptor, 0) != 0 ||
            lseek(temporary.descriptor, 0, SEEK_SET) != 0) {
            failure.code = errno;
            return false;
        }
        return true;
    }
    writing.handle = open(bytesOf(temporary.path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (writing.handle < 0) {
        failure.code = errno;
        return false;
    }
    writing.own = true;
    return true;
}

bool writeAll(Writing& writing, const std::uint8_t* bytes, std::size_t count, Failure& failure) {
    return writeFully(static_cast<int>(writing.handle), bytes, count, failure);
}

bool finishWriting(Writing& writing, bool ok, Failure& failure) {
    if (ok && fchmod(static_cast<int>(writing.handle), static_cast<mode_t>(fileMode)) != 0) {
        failure.code = errno;
        ok = false;
    }
    if (writing.own && close(static_cast<int>(writing.handle)) != 0 && ok) {
        failure.code = errno; // a file system that tells of a failed write only now
        ok = false;
    }
    writing = Writing{};
    return ok;
}

bool placeTemporary(Temporary& temporary, const std::wstring& name, Failure& failure) {
    const std::string output = bytesOf(name);
    if (temporary.descriptor < 0) {
        if (rename(bytesOf(temporary.path).c_str(), output.c_str()) != 0) {
            failure.code = errno;
            return false;
        }
        temporary.path.clear();
        return true;
    }
    struct stat status {};
    if (lstat(output.c_str(), &status) != 0) {
        if (linkDescriptor(temporary.descriptor, output)) {
            discardTemporary(temporary);
            return true;
        }
        if (errno != EEXIST) {
            failure.code = errno;
            return false;
        }
    }
    // Something is there: linked under a hidden name, then renamed over it.
    std::string hidden;
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        hidden = hiddenBeside(output, ".tmp");
        linked = linkDescriptor(temporary.descriptor, hidden);
        if (!linked && errno != EEXIST) {
            break;
        }
    }
    if (!linked) {
        failure.code = errno;
        return false;
    }
    if (rename(hidden.c_str(), output.c_str()) != 0) {
        failure.code = errno;
        unlink(hidden.c_str());
        return false;
    }
    discardTemporary(temporary);
    return true;
}

void discardTemporary(Temporary& temporary) {
    if (temporary.descriptor >= 0) {
        close(temporary.descriptor);
        --anonymousHeld;
    } else if (!temporary.path.empty()) {
        unlink(bytesOf(temporary.path).c_str());
    }
    temporary = Temporary{};
}

bool linkBeside(const std::wstring& name, std::wstring& link) {
    const std::string output = bytesOf(name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string beside = hiddenBeside(output, ".tmp.old");
        if (::link(output.c_str(), beside.c_str()) == 0) {
            link = text::fromSystem(beside);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool replaceFile(const std::wstring& from, const std::wstring& to, Failure& failure) {
    if (rename(bytesOf(from).c_str(), bytesOf(to).c_str()) != 0) {
        failure.code = errno;
        return false;
    }
    return true;
}

void removeQuietly(const std::wstring& name) {
    unlink(bytesOf(name).c_str());
}

// --- Stops.

void setUpStops() {
    struct sigaction action {};
    action.sa_handler = noteStop;
    action.sa_mask = stopSignals(); // one stop's noting is never cut by another's
    action.sa_flags = SA_RESTART;   // a call under way goes on: the driver acts on the stop
    struct sigaction before {};
    // SIGINT stays ignored when the caller ignores it (a background job, nohup).
    if (sigaction(SIGINT, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
        sigaction(SIGINT, &action, nullptr);
    }
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

int stopSignal() {
    return firstStop.load();
}

bool stopped() {
    return firstStop.load() != 0;
}

int stopStatus(int signal) {
    return 128 + signal;
}

// --- Threads.

bool startThread(Thread& thread, void (*run)(void*), void* argument) {
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (start == nullptr) {
        return false;
    }
    *start = Start{run, argument};
    // The new thread inherits this mask: stops reach the main thread alone.
    const sigset_t signals = stopSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &signals, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{8} << 20); // as a main thread's
    const bool started = pthread_create(&thread.handle, &attributes, startRoutine, start) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        std::free(start);
    }
    return started;
}

void joinThread(Thread& thread) {
    pthread_join(thread.handle, nullptr);
}

void lock(Mutex& mutex) {
    pthread_mutex_lock(&mutex.lock);
}

void unlock(Mutex& mutex) {
    pthread_mutex_unlock(&mutex.lock);
}

void wait(Condition& condition, Mutex& mutex) {
    pthread_cond_wait(&condition.condition, &mutex.lock);
}

void wakeAll(Condition& condition) {
    pthread_cond_broadcast(&condition.condition);
}

unsigned processorsToRunOn() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? static_cast<unsigned>(count) : 1;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// --- Ghostscript's process.

// "gs" in the first of PATH's folders that holds it (the folder stripped of quotes, as the
// Python converter strips them); empty when none does.
std::string findGhostscript() {
    const char* path = std::getenv("PATH");
    const std::string folders = path == nullptr ? "" : path;
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        end = end == std::string::npos ? folders.size() : end;
        std::string folder = folders.substr(start, end - start);
        const std::size_t first = folder.find_first_not_of('"');
        folder = first == std::string::npos
                     ? ""
                     : folder.substr(first, folder.find_last_not_of('"') - first + 1);
        if (!folder.empty()) {
            const std::string program = folder + (folder.back() == '/' ? "gs" : "/gs");
            if (isExecutableFile(program)) {
                return program;
            }
        }
        start = end + 1;
    }
    return "";
}

// Python's tempfile.gettempdir(): TMPDIR, TEMP, TMP, then /tmp, /var/tmp, /usr/tmp, then the
// working folder; our folder made in the first where one can be.
bool makeScratch(std::string& scratch, std::wstring& refusal) {
    std::vector<std::string> places;
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            places.push_back(value);
        }
    }
    for (const char* place : {"/tmp", "/var/tmp", "/usr/tmp"}) {
        places.push_back(place);
    }
    char here[PATH_MAX];
    places.push_back(getcwd(here, sizeof here) != nullptr ? here : ".");
    std::wstring tried; // the places as Python lists them
    for (const std::string& place : places) {
        std::string folder = absolutePath(place) + "/bwtally-tobmp-XXXXXX";
        if (mkdtemp(folder.data()) != nullptr) {
            scratch = folder;
            return true;
        }
        tried += (tried.empty() ? L"'" : L", '") + text::fromSystem(place) + L"'";
    }
    refusal = L"No usable temporary directory found in [" + tried + L"]";
    return false;
}

void removeFolder(const std::string& folder) {
    // Depth first, links never followed.
    nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::wstring placeDocument(const std::string& path, const std::string& link) {
    if (symlink(absolutePath(path).c_str(), link.c_str()) == 0) {
        return L"";
    }
    const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return messageOf(Failure{errno}) + L" (" + text::fromSystem(path) + L")";
    }
    const int to = open(link.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        const int error = errno;
        close(from);
        return messageOf(Failure{error}) + L" (" + text::fromSystem(link) + L")";
    }
    char chunk[1 << 16];
    ssize_t got = 0;
    bool written = true;
    while (written && (got = read(from, chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            written = errno == EINTR;
            continue;
        }
        for (ssize_t at = 0; written && at < got;) {
            const ssize_t put = write(to, chunk + at, static_cast<std::size_t>(got - at));
            written = put > 0 || (put < 0 && errno == EINTR);
            at += put > 0 ? put : 0;
        }
    }
    const int error = errno;
    close(from);
    written = close(to) == 0 && written;
    return written ? L"" : messageOf(Failure{error}) + L" (" + text::fromSystem(link) + L")";
}

bool makePipe(Handle& readEnd, Handle& writeEnd, Failure& failure) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        failure.code = errno;
        return false;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

Handle makeErrorsFile(const std::string& folder, std::string& name, Failure& failure) {
    name = folder + "/errors-XXXXXX";
    const int errors = mkostemp(name.data(), O_CLOEXEC);
    if (errors < 0) {
        failure.code = errno;
        return kNone;
    }
    return errors;
}

void closeHandle(Handle handle) {
    if (handle != kNone) {
        close(static_cast<int>(handle));
    }
}

bool startProgram(const std::string& ghostscript, const std::vector<std::string>& arguments,
                  const std::string& scratch, Handle output, Handle errors, Handle& process,
                  Failure& failure) {
    // The child runs in our folder: a program found by a relative PATH entry is named whole.
    const std::string program = absolutePath(ghostscript);
    std::vector<std::string> argumentList = {ghostscript};
    argumentList.insert(argumentList.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentList) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables = childEnvironment(scratch);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(output), 1);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(errors), 2);
    posix_spawn_file_actions_addchdir_np(&actions, scratch.c_str());
    // No signal blocked (a thread of ours may block some), and a closed pipe and a file too
    // large Ghostscript's own to act on, as Python starts a program; a stop this process
    // ignores (nohup) Ghostscript ignores too, as under the Python converter.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int error =
        posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        failure.code = error;
        return false;
    }
    process = child;
    return true;
}

int waitProgram(Handle process, bool kill) {
    const auto child = static_cast<pid_t>(process);
    if (kill) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long readSome(Handle handle, std::uint8_t* into, std::size_t wanted, bool (*stopped)()) {
    const auto from = static_cast<int>(handle);
    for (;;) {
        if (!readable(from, stopped)) {
            return -1;
        }
        const ssize_t got = read(from, into, wanted);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return 0;
        }
    }
}

} // namespace platform
