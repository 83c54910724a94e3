// platform_posix.cpp - platform.h on Linux (and any POSIX system; O_TMPFILE and /proc are
// Linux's, used where they are and passed over where they are not).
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
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool writeText(Stream stream, const std::wstring& text, Failure& failure) {
    const std::string bytes = text::toSystem(text);
    const int descriptor = stream == Stream::Output ? 1 : 2;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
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
    std::size_t done = 0;
    while (done < count) {
        const ssize_t written = write(static_cast<int>(writing.handle), bytes + done, count - done);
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

} // namespace platform
