// The one seam between the scanner and the operating system.
//
// Everything the engine and the batch face ask of the system goes through
// the table `g_platform`. Each platform fills it once (platform/win32 or
// platform/posix); tests may replace single entries at run time to inject
// faults (an open that fails, a short read, a deletion that fails) or to
// act at a precise moment (swap a folder just before a deletion).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform {

// Windows cuts one trailing backslash off a folder path before joining
// names to it (the caller's string keeps the cut: "c:\\" walks as "c:") and
// always joins with one. POSIX keeps the path as given and adds a separator
// only where none ends it, as find(1) does.
#if defined(_WIN32)
constexpr char kSeparator = '\\';
constexpr bool kCutTrailingSeparator = true;
// Windows paths are narrow strings of at most 259 characters.
constexpr std::size_t kMaxPathChars = 259;
#else
constexpr char kSeparator = '/';
constexpr bool kCutTrailingSeparator = false;
// Folder-relative operations reach any depth; only memory bounds a path.
constexpr std::size_t kMaxPathChars = SIZE_MAX;
#endif

// A file or search handle; `kNoHandle` when there is none.
using Handle = std::intptr_t;
constexpr Handle kNoHandle = -1;

// Which file a verdict was about, so that a removal can make sure it still
// deletes that very file. Zero where the platform cannot tell.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct Folder;  // an open folder being enumerated; owned by the platform

// One file as the walk hands it on: the path to report, and how the
// platform reaches the file without resolving that path again.
struct FileRef {
    const char* path = nullptr;    // full path, NUL-terminated, as reported
    Folder* folder = nullptr;      // the open folder holding the file, if any
    const char* name = nullptr;    // its name within `folder` (else the path)
    FileIdentity checked;          // filled by querySize: what was judged
};

enum class EntryKind {
    File,    // handed to the per-file action
    Folder,  // walked
    Skip,    // neither: links, reparse points, devices, FIFOs, sockets
};

#if !defined(_WIN32)
// What a path named on the command line is. Links to folders count as
// folders, as the walk enters the folder it is given through a link.
enum class TargetKind {
    Folder,
    File,        // a regular file
    LinkToFile,  // not followed: only folders are reached through links
    Other,       // a FIFO, socket, device node or dangling link
};

// What a path reaches, as the program's face checks the paths it is given.
struct PathFacts {
    FileIdentity identity;
    bool isFolder = false;
    bool isFile = false;     // a regular file
    bool isLink = false;     // only when links are not followed
    bool isFifo = false;
    std::uint32_t owner = 0;
    bool othersMayWrite = false;  // its group or everyone
};

// A moment as a file's status gives it.
struct FileTime {
    std::int64_t seconds = 0;  // since the epoch, UTC
    std::uint32_t nanoseconds = 0;
    bool known = false;  // not every file system keeps a birth time
};

// An open file's status, as evidence keeps it.
struct FileStatus {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
    std::uint64_t links = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;  // permission bits with set-id and sticky, 07777
    bool isFile = false;     // a regular file
    bool isLink = false;     // only where a name's own status was asked
    FileTime modified, changed, born, accessed;
};

// Long enough for any user, group or host name the system hands out.
constexpr std::size_t kNameSize = 256;

struct FileWatch;  // the kernel's watch over folders; owned by the platform

constexpr int kWriterExited = -1;
constexpr int kNoWriterPidfd = -2;

// Who closed a file after writing, as its event names it.
struct EventWriter {
    int pid = 0;     // its thread group; 0 when outside this process's pid namespace
    // Holds that very process; kWriterExited when it had exited by the time
    // the event was read, kNoWriterPidfd when the kernel gave none.
    int pidfd = kNoWriterPidfd;
    std::uint32_t fileOwner = 0;  // the file's owner when the event was read
};

// What a wait for file events hands on, for files and folders that arrived
// under a watched folder. `root` is the index of that folder among the
// paths given to startWatching, and every path handed on begins with it.
struct FileArrivals {
    // A regular file closed after writing or moved in, reached through its
    // open folder; both are valid for the call only. `size` is what it
    // held a moment ago, so that most files need no opening at all.
    void (*file)(void* context, std::size_t root, FileRef& file, std::uint64_t size, const EventWriter& writer);
    // A folder moved in, opened without following links; the callee
    // closes it.
    void (*folder)(void* context, std::size_t root, Folder* folder, const char* path);
    // The watched folder `root` was moved, or a folder above it was: it is
    // guarded where it stands now, `path`, and the paths handed on from
    // here begin with that.
    void (*moved)(void* context, std::size_t root, const char* path);
    // The watched folder `root` was removed; the wait then returns Removed.
    void (*removed)(void* context, std::size_t root);
    // A watched folder moved away from `named`, the path it was given as,
    // and a new folder was made or moved there: it is guarded too, where it
    // stands now, `path` (which it may have left already), as watched
    // folder `root`: one more, or the place of the folder that moved away
    // longest ago, which is then no longer followed.
    void (*renewed)(void* context, std::size_t root, const char* named, const char* path);
    // What stands anew at such a path is not guarded, and why; when it is a
    // folder that cannot be guarded, the wait then returns Removed.
    void (*refused)(void* context, const char* path, const char* whyNot);
    // Asked right before each sleep, with SIGINT and SIGTERM held back, so
    // that a stop asked for at any moment is never slept through.
    bool (*shouldStop)(void* context);
    void* context;
};

enum class WatchWait {
    Handled,     // a batch of events was handed on, perhaps none of them
    Overflowed,  // the kernel dropped events: what arrived must be looked for
    Stopped,     // shouldStop said so
    Removed,     // a watched folder was removed, or one made anew cannot be guarded: said so
    Failed,      // the watch is broken; errno says why
};

// What the kernel's process events tell of a process (its thread group).
struct ProcessEvent {
    enum class Kind {
        Forked,
        Exited,
        ChangedUser,  // its effective user changed to `effectiveUid`
        Lost,         // events were dropped: forks and exits went unseen
    };
    Kind kind = Kind::Lost;
    int pid = 0;
    std::uint32_t effectiveUid = 0;
};

struct ProcessWatch;  // the kernel's process events; owned by the platform

enum class ProcessWait {
    Handled,
    Stopped,  // interruptProcessEvents said so
    Failed,   // errno says why
};

// A process as read through a pidfd, so that it is the very process held.
struct ProcessFacts {
    char command[16] = {};
    char executable[512] = {};  // empty for a kernel thread
    std::uint32_t realUid = 0;
    std::uint32_t effectiveUid = 0;
    FileIdentity executableFile;  // the file it runs, whatever its path
    int parentPid = 0;
    int ownNamespacePid = 0;  // its pid as its own pid namespace sees it (a container's)
    std::uint64_t mountNamespace = 0;  // what tells its mount namespace from others
};

// What a removal (deleteFile) that failed because someone swapped names
// under it leaves in errno, beyond the system's own values: the name taken
// held another file, which was left alone; or the name removed held
// another file by then, and the carrier is still there.
constexpr int kAnotherFileTookTheName = 0x10000;
constexpr int kAnotherFileRemoved = 0x10001;

// Whether a report file that exists is emptied first or written on at its end.
enum class ReportWriting {
    Replace,
    Append,
};

// The far end of a connected TCP socket.
struct PeerAddress {
    char ip[46] = {};  // as inet_ntop writes it; IPv4 mapped into IPv6 as IPv4
    unsigned port = 0;
};

struct Worker;  // a confined worker process; owned by the platform

// How a worker process that parses what others wrote (a hive from an
// infected disk, a message from any sender) is confined, so that a fault
// in the parser reaches nothing worth having. Every worker becomes nobody
// where this process is root, with no groups, no capabilities and no way
// to gain any; it cannot be traced or dump core, has /dev/null for its
// standard streams, holds no descriptor but its channel and those `kept`
// (at their numbers), and has no file-system access at all. What else it
// may do, and how it is tied to this process:
struct WorkerConfinement {
    enum class Calls {
        // What a parser of files it was handed needs: any call but running
        // a program, forking, sockets, tracing, mounting, changing names
        // and the like, each of which kills it. A Landlock ruleset keeps
        // it from the file system, where the kernel has Landlock (memfds
        // reached through /proc/self/fd stay usable).
        ParseHandedFiles,
        // Reading and writing its descriptors, memory and the clock; any
        // other call fails with EPERM, so that a library's own attempts (a
        // character set module to open) fail gracefully, and no file may
        // grow.
        ReadWriteAndMemory,
    };
    Calls calls = Calls::ParseHandedFiles;
    const Handle* kept = nullptr;
    std::size_t keptCount = 0;
    // Its channel: a stream socket to talk both ways, or else a pipe it
    // reports into.
    bool talks = false;
    // Killed (SIGKILL) as soon as the thread that started it ends: for a
    // worker that thread waits for. A worker kept by a pool of threads
    // must not be, as it would die with whichever thread started it.
    bool endsWithCaller = false;
};

// How a worker ended: its exit status, or the signal that killed it.
struct WorkerEnd {
    int status = 0;
    int signal = 0;  // 0 when it exited
};

// How a timed exchange with a worker went.
enum class WorkerTalk {
    Done,
    TimeUp,
    Gone,  // the worker closed its channel or died
};
#endif

struct FolderEntry {
    const char* name = nullptr;  // valid until the next call on the folder
    EntryKind kind = EntryKind::Skip;
};

struct Calls {
    // Files. `openForReading` gives read access, or kNoHandle for a missing
    // or unreadable file (on Linux with errno; ENOENT for one that is gone). `read` is one read: the count read (fewer at the
    // end of the file, 0 past it) or -1. `querySize` gives the low 32 bits
    // of the size and records the identity; it fails for anything but a
    // regular file, such as a folder or FIFO put in a file's place.
    Handle (*openForReading)(FileRef& file);
    long (*read)(Handle file, void* buffer, unsigned long count);
    bool (*querySize)(Handle file, std::uint32_t* size, FileIdentity* identity);
    bool (*seekToStart)(Handle file);
    void (*close)(Handle file);

    // Removal. A file that cannot be deleted now is deleted at the next
    // start of Windows: on the 9x family through a line that
    // `scheduleDeletionInWininit` adds to wininit.ini, on NT through
    // `deleteAtReboot`. Both are true once the deletion is registered.
    void (*resetAttributes)(const FileRef& file);
    bool (*deleteFile)(const FileRef& file);
    bool (*isWindows9x)();
    bool (*scheduleDeletionInWininit)(const FileRef& file);
    bool (*deleteAtReboot)(const FileRef& file);

    // Folders. `openFolder` opens `name` inside `parent` (or, without a
    // parent, the path `fullPath` as given); nullptr when it cannot be
    // enumerated or must not be entered. `nextEntry` is false at the end.
    // On Linux errno says why a folder could not be opened or listed, and
    // is 0 for one declined on purpose and at the end of a listing.
    Folder* (*openFolder)(Folder* parent, const char* name, const char* fullPath);
    bool (*nextEntry)(Folder* folder, FolderEntry* entry);
    void (*closeFolder)(Folder* folder);

    // Registry. Deletes a value of a key under HKEY_LOCAL_MACHINE; where
    // there is no registry there is nothing to delete.
    void (*deleteMachineValue)(const char* subkey, const char* valueName);

    // Restart. `enableRestartRight` gives this process the right to restart
    // the machine; `requestRestart` is true once the system has accepted
    // the request, without waiting for it. `showMessage` waits until the
    // user has seen the text; `endProcess` ends the process at once and
    // never returns.
    bool (*enableRestartRight)();
    bool (*requestRestart)();
    void (*showMessage)(const char* text, const char* caption);
    void (*endProcess)(int status);

#if !defined(_WIN32)
    // Only the Linux program asks these: it takes files as well as folders
    // on its command line, and can move carriers into a quarantine folder.
    // They set errno where they fail.

    // What stands at `path`; false when nothing can be reached there.
    bool (*targetKind)(const char* path, TargetKind* kind);
    // The size of a file the walk found, asked through its folder without
    // opening it or following a link: most files are ruled out by it alone.
    // `isFile` is false for whatever is no regular file by now (a link or
    // FIFO put in its place).
    bool (*sizeInFolder)(const FileRef& file, std::uint64_t* size, bool* isFile);
    // The device and inode of an open folder.
    bool (*folderIdentity)(Folder* folder, FileIdentity* identity);

    // Paths the administrator names, checked before any walk: what a path
    // reaches, its links followed or not; the path spelt absolute with
    // every link, "." and ".." resolved; whether this process may make and
    // remove names in the folder `path`; and the working folder.
    bool (*describePath)(const char* path, bool followLinks, PathFacts* facts);
    bool (*resolvePath)(const char* path, char* resolved, std::size_t size);
    bool (*mayChangeFolder)(const char* path);
    bool (*workingFolder)(char* path, std::size_t size);
    // Opens a file the administrator names for reading (a list of files).
    Handle (*openToRead)(const char* path);
    // Writes `size` bytes as the whole content of the regular file `path`,
    // made with mode 0644 where missing; never through a link, never into a
    // FIFO or device. Null, or why not.
    const char* (*writeRegularFile)(const char* path, const unsigned char* bytes, std::size_t size);

    // Evidence of an open file: its status, and each of its extended
    // attributes handed to `each` (a file system without them has none).
    bool (*fileStatus)(Handle file, FileStatus* status);
    void (*eachFileAttribute)(Handle file,
                              void (*each)(void* context, const char* name, const char* value, std::size_t size),
                              void* context);
    // The names the system gives a user, a group and this machine; false
    // when it knows none.
    bool (*userName)(std::uint32_t uid, char* name, std::size_t size);
    bool (*groupName)(std::uint32_t gid, char* name, std::size_t size);
    bool (*hostName)(char* name, std::size_t size);
    std::uint32_t (*effectiveUser)();
    std::uint32_t (*effectiveGroup)();

    // This process's standard streams and signals. `openMissingStandardStreams`
    // puts /dev/null, open for reading only, on each of 0, 1 and 2 that is
    // closed: no file the program opens takes a stream's number, and a
    // report written to a closed standard output fails as it should. `terminalColumns` is 0
    // for what is no terminal or tells no width. `standardOutputIs` tells
    // whether standard output is the file `identity` (the journal's stream,
    // as systemd names it). `onStopSignals` has SIGINT and SIGTERM call
    // `handler` once (a second one ends the process at once); a call they
    // interrupt is restarted, not failed.
    void (*openMissingStandardStreams)();
    bool (*isTerminal)(int stream);
    int (*terminalColumns)(int stream);
    bool (*standardOutputIs)(FileIdentity identity);
    void (*onStopSignals)(void (*handler)(int signal));
    // A reader gone away fails a write (EPIPE) instead of ending the process.
    void (*ignoreBrokenPipes)();
    // Raises this process's limit of open descriptors to the most it may
    // have: each level of a deep tree holds one open folder.
    void (*allowEveryDescriptor)();
    // How many descriptors this process may hold; UINT64_MAX for no limit.
    std::uint64_t (*descriptorsAllowed)();

    // Datagrams to a local socket by its path (the journal's): a socket
    // for sending, then each datagram whole or not at all. Closed with
    // `close`.
    Handle (*openDatagramSocket)();
    bool (*sendDatagram)(Handle socket, const char* path, const char* bytes, std::size_t size);
    // Opens the quarantine folder from the root one folder at a time
    // without following a link, each folder on the way owned by root or
    // this user and writable by no one else (a sticky one passes: the
    // folder below it is held to the same), the quarantine itself this user's alone and
    // able to hold nameless files (O_TMPFILE). With `create` a missing
    // quarantine is made, mode 0700. Null, with errno and the reason in
    // `whyNot`, otherwise.
    Folder* (*openQuarantine)(const char* path, bool create, const char** whyNot);
    // The quarantine's own files and a restore's new file are made without
    // a name (O_TMPFILE), so that a run cut short leaves nothing:
    // `createNameless` makes one in `folder`, open for reading and writing,
    // with `mode` (EOPNOTSUPP or EISDIR where the file system cannot);
    // `nameNameless` gives it its first name there, never replacing one
    // (EEXIST). `appendToFile` appends `size` bytes to `name` in `folder`
    // in one write, creating it with mode 0600, never through a link, and
    // flushes them.
    Handle (*createNameless)(Folder* folder, unsigned mode);
    bool (*nameNameless)(Handle file, Folder* folder, const char* name);
    bool (*appendToFile)(Folder* folder, const char* name, const char* bytes, std::size_t size);
    // Where no nameless file can be made: `createFile` makes `name` in
    // `folder`, open for reading and writing, with `mode`, never through a
    // link and never replacing anything (EEXIST); `renameWithoutReplacing`
    // then gives it its real name in the same folder, EEXIST when taken.
    Handle (*createFile)(Folder* folder, const char* name, unsigned mode);
    bool (*renameWithoutReplacing)(Folder* folder, const char* from, const char* to);
    // What `name` in `folder` is itself, a link not followed.
    bool (*statusInFolder)(Folder* folder, const char* name, FileStatus* status);
    // Writes all `size` bytes to `file`, or fails with errno (ENOSPC).
    bool (*writeWhole)(Handle file, const void* bytes, std::size_t size);
    // An exclusive lock of the open file (flock): held until every
    // descriptor of that open is closed, and gone with the process. With
    // `wait` false it fails at once while another open holds it.
    bool (*lockFile)(Handle file, bool wait);
    // Makes the names made and removed in `folder` durable on the disk.
    bool (*flushFolder)(Folder* folder);
    // A restored file is given back what its record keeps, through its own
    // descriptor: no name is resolved on the way. A time not `known` is
    // left as it is.
    bool (*giveOwner)(Handle file, std::uint32_t uid, std::uint32_t gid);
    bool (*giveMode)(Handle file, std::uint32_t mode);
    bool (*giveAttribute)(Handle file, const char* name, const void* value, std::size_t size);
    bool (*giveTimes)(Handle file, const FileTime& accessed, const FileTime& modified);
    // Bytes no other process or moment is likely to draw: from the
    // system's random source, or where that fails from the process id and
    // the clock.
    void (*randomBytes)(void* bytes, std::size_t size);

    // A registry hive on a Windows disk is never changed in place: its
    // backup and its new content go into new files beside it, and the new
    // one then replaces it whole, so that a crash leaves one of the two.

    // Creates `name` in `folder` for writing, with the owner and mode of the
    // open file `model` as far as the file system keeps them; never
    // replaces anything (errno EEXIST when the name is taken).
    Handle (*createFileLike)(Folder* folder, const char* name, Handle model);
    // Copies every byte of `from`, read from its start, into `to`.
    bool (*copyContent)(Handle from, Handle to);
    // Files in memory, in no folder, for a worker to read and write by
    // pathToOpenFile: `createMemoryFile` makes an empty one, open for
    // reading and writing; `sealedCopy` one holding every byte of `from`
    // that no one can change any more, not even by its descriptor.
    Handle (*createMemoryFile)(const char* name);
    Handle (*sealedCopy)(Handle from, const char* name);
    // Makes what was written to `file` durable on the disk.
    bool (*flushFile)(Handle file);
    // Puts `from` in the place of `to` within `folder` in one step, then
    // makes the folder's change durable. False when `to` is unchanged.
    bool (*replaceFile)(Folder* folder, const char* from, const char* to);
    // Takes back a file made for a change that failed.
    bool (*removeFile)(Folder* folder, const char* name);
    // A path for a library that opens files only by name: opening it
    // reaches the open `file` itself, and no name is resolved again.
    bool (*pathToOpenFile)(Handle file, char* path, std::size_t size);

    // Opens a report file (a log, the JSON report) for writing, as root
    // among users who may write near it: no link is followed unless it
    // stands in a folder only root or this user may change; a regular file
    // must be this user's, have no other name and stand in a folder others
    // may not write (a sticky one of root's will do), and a new one is
    // created with mode 0600. FIFOs and character devices are opened
    // without blocking and never emptied. kNoHandle with the reason in
    // `whyNot` when refused.
    Handle (*openReportFile)(const char* path, ReportWriting writing, const char** whyNot);

    // The guard. `startWatching` opens the folders `paths` and has the
    // kernel report every file closed after writing and every name that
    // appears (created, linked or moved in), on the whole file systems
    // holding them. Null where it cannot, with errno (EPERM without the
    // right: root, or CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH), in `failed`
    // the index of the path at fault, or `count` when none is, and in
    // `whyNot` what keeps a file system from being watched, or null.
    // `waitForFileEvents` sleeps until the kernel has events, or until
    // SIGINT or SIGTERM arrives, then hands on those under a watched folder:
    // each one's folder is opened from the watched folder down, without
    // following a link, so a folder moved out or swapped for a link is
    // left alone. It also keeps track of where the watched folders stand.
    // From then on a watched folder is reached only through what was
    // opened: `openWatchedFolder` opens it again from there, wherever it
    // now stands, and `inWatchedFolder` tells whether an open folder still
    // lies beneath it.
    FileWatch* (*startWatching)(const char* const* paths, std::size_t count, std::size_t* failed,
                                const char** whyNot);
    WatchWait (*waitForFileEvents)(FileWatch* watch, const FileArrivals& arrivals);
    Folder* (*openWatchedFolder)(FileWatch* watch, std::size_t root);
    bool (*inWatchedFolder)(FileWatch* watch, std::size_t root, Folder* folder);
    void (*stopWatching)(FileWatch* watch);

    // Who writes. `startProcessEvents` follows every fork, exit and change
    // of user on the machine (the proc connector); null with errno where it
    // cannot: EPERM without CAP_NET_ADMIN, EPROTONOSUPPORT outside the
    // machine's own network namespace, ENOTSUP outside its own pid
    // namespace, where the kernel sends none. `waitForProcessEvents` sleeps
    // until events come and hands each to `each`; `interruptProcessEvents`,
    // from any thread, makes it return Stopped.
    ProcessWatch* (*startProcessEvents)();
    ProcessWait (*waitForProcessEvents)(ProcessWatch* watch, void (*each)(void* context, const ProcessEvent& event),
                                        void* context);
    void (*interruptProcessEvents)(ProcessWatch* watch);
    // True while events wait to be read.
    bool (*processEventsPending)(ProcessWatch* watch);
    void (*stopProcessEvents)(ProcessWatch* watch);
    // A pidfd for the running process `pid`; -1 when there is none.
    int (*openProcess)(int pid);
    // What tells the process held by `pidfd` from every other, even one
    // given the same pid later: its pidfs inode where `uniquePidfsInodes`
    // (Linux 6.9 on), else its pid and start time, read through its /proc
    // folder while it is still the process held.
    bool (*processIdentity)(int pidfd, std::uint64_t* identity);
    bool (*uniquePidfsInodes)();
    // Reads what `pid` is; true only when it was still the process held by
    // `pidfd` after reading.
    bool (*describeProcess)(int pidfd, int pid, ProcessFacts* facts);
    // The peer of a connected TCP socket the process holds (reading the
    // descriptors of a process of another user takes CAP_SYS_PTRACE).
    bool (*processPeer)(int pidfd, int pid, PeerAddress* peer);
    // Whether the executable of `pid` is named `name`: a quick look, before
    // anything is read through a pidfd.
    bool (*processNamed)(int pid, const char* name);
    // Every running process whose executable is named `name`; `each` gets
    // its pid.
    void (*eachProcessNamed)(const char* name, void (*each)(void* context, int pid), void* context);
    // The command line of `pid` as its arguments, each ended by a NUL;
    // true only when it was still the process held by `pidfd`.
    bool (*processArguments)(int pidfd, int pid, char* text, std::size_t size, std::size_t* length);
    // Whether only root may change the file at `path`, as the process `pid`
    // held by `pidfd` reaches it from its root (this process's root when
    // pid is 0): the file and every folder above it belong to root and
    // others may not write them (a sticky folder of root's may be, as
    // others cannot rename root's entries in it), and no link is on the
    // way. With `opened`, the file itself is opened for reading. False, with
    // why in `whyNot`, otherwise.
    bool (*rootsOwn)(int pidfd, int pid, const char* path, FileIdentity* identity, Handle* opened, char* whyNot,
                     std::size_t whyNotSize);
    // Runs `arguments[0]` (a full path) as root without capabilities, with
    // an empty environment, no input, its output into `output`, and no
    // other descriptor but `handedOn` (when not kNoHandle) as descriptor 3;
    // waits at most `seconds`, or until `abandon` turns true; it dies with
    // this process. Its exit status, or -1 with errno: ETIMEDOUT when it ran
    // too long and ECANCELED when abandoned (it is killed), EFBIG when it
    // wrote more than `size`.
    int (*runProgram)(const char* const* arguments, Handle handedOn, char* output, std::size_t size,
                      std::size_t* length, int seconds, const std::atomic<bool>* abandon);

    // The program's own modules, loaded only by the mode that needs them.
    // `programPath` is the running program's own file, every link
    // resolved. `openTrustedFile` opens the regular file `path` (a full
    // path) for reading when no one but root and this user may change it:
    // it and every folder above it belong to one of them and others may
    // not write them (a sticky folder may be), and no link is on the way;
    // kNoHandle otherwise, with errno (ENOENT for a missing name) and why
    // in `whyNot`. `loadLibrary` loads the shared library open as `file`,
    // through that very file, and gives the function it exports as
    // `entry`; null with why in `whyNot`. A library stays loaded.
    bool (*programPath)(char* path, std::size_t size);
    Handle (*openTrustedFile)(const char* path, char* whyNot, std::size_t size);
    void* (*loadLibrary)(Handle file, const char* entry, char* whyNot, std::size_t size);

    // Confined workers. `startConfinedWorker` starts a process that
    // confines itself as `confinement` says and then runs `work` with
    // `context` and its end of the channel, and ends when `work` returns.
    // Should a step of its confinement fail, it runs `unconfined` with the
    // errno instead, to tell why, or exits with status 126 without one.
    // Null with errno when none can start; else this process's end of the
    // channel is in `channel`, closed with `close`.
    Worker* (*startConfinedWorker)(const WorkerConfinement& confinement, void (*work)(void* context, Handle channel),
                                   void (*unconfined)(void* context, Handle channel, int error), void* context,
                                   Handle* channel);
    // Waits until the worker has ended, at most `milliseconds`: false when
    // the time ran out (without pidfds, kernels before 5.3, it is not
    // timed, and endWorker waits).
    bool (*waitForWorker)(Worker* worker, int milliseconds);
    // Kills the worker first with `kill`, then waits for its end; the
    // worker is gone afterwards.
    WorkerEnd (*endWorker)(Worker* worker, bool kill);
    // Sends to or receives from a worker that talks all of `size` bytes
    // by `deadline`.
    WorkerTalk (*sendToWorker)(Handle channel, const void* bytes, std::size_t size,
                               std::chrono::steady_clock::time_point deadline);
    WorkerTalk (*receiveFromWorker)(Handle channel, void* bytes, std::size_t size,
                                    std::chrono::steady_clock::time_point deadline);
    // In a worker: writes all of `bytes` to its channel, in one write when
    // shorter than PIPE_BUF, so that a report is read whole or not at all;
    // false once the other end is gone. Its channel is read with `read`.
    bool (*writeFromWorker)(Handle channel, const void* bytes, std::size_t size);
    // Whether the kernel has Landlock, which keeps a parser of handed
    // files from the file system.
    bool (*hasLandlock)();
#endif
};

extern Calls g_platform;

// The table as the platform filled it, for tests to restore entries.
const Calls& DefaultCalls();

}  // namespace platform
