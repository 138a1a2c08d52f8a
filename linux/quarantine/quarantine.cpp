#include "linux/quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "engine/walk.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/shared/json_text.h"
#include "platform/posix/folder.h"

using platform::g_platform;

namespace {

// Enough for any real collision of ids; past it something is wrong.
constexpr int kMaxAttempts = 100;
constexpr char kRecordSuffix[] = ".json";
constexpr char kIntentSuffix[] = ".intent";
constexpr char kRestoringSuffix[] = ".restoring";
constexpr char kJournalName[] = "journal.jsonl";
// A restored file's name while it is written, in a folder whose file
// system cannot make a nameless file; the restore's mark names it.
constexpr char kPartialPrefix[] = ".fixtarnel-partial.";

// A descriptor closed when it goes out of scope.
class OpenFile {
public:
    explicit OpenFile(int fd = -1) : m_fd(fd) {}
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Keeps the errno of the failure that matters across the clean-up after it.
class KeptErrno {
public:
    KeptErrno() : m_error(errno) {}
    ~KeptErrno() { errno = m_error; }
    KeptErrno(const KeptErrno&) = delete;
    KeptErrno& operator=(const KeptErrno&) = delete;

private:
    int m_error;
};

bool WriteWhole(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads `from` from its start in pieces, hashing every byte and writing
// it to `to` unless that is -1: an item is never held whole in memory.
bool CopyHashing(int from, int to, std::string& sha256) {
    Sha256Stream hash;
    char buffer[16384];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(from, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        hash.Add(buffer, static_cast<std::size_t>(got));
        if (to >= 0 && !WriteWhole(to, buffer, static_cast<std::size_t>(got))) return false;
        offset += got;
    }
    sha256 = hash.Hex();
    return !sha256.empty();
}

// A folder opened here, closed when it goes out of scope.
class HeldFolder {
public:
    explicit HeldFolder(platform::Folder* folder) : m_folder(folder) {}
    ~HeldFolder() {
        if (m_folder != nullptr) g_platform.closeFolder(m_folder);
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    platform::Folder* get() const { return m_folder; }
    int fd() const { return m_folder->fd; }

private:
    platform::Folder* m_folder;
};

// A new file in `folder` without a name: a run cut short leaves nothing.
int CreateNameless(platform::Folder* folder, unsigned mode) {
    return static_cast<int>(g_platform.createNameless(folder, mode));
}

// Writes `text` as the new file `name` of the quarantine, whole and on the
// disk before it gets its name, and locked from the start: the returned
// descriptor holds the lock that tells a settling run it is in use until
// it is closed. -1 with errno (EEXIST when the name is taken, EFBIG past
// the records' bound).
int WriteNewFile(platform::Folder* folder, const std::string& name, const std::string& text) {
    if (text.size() > kMaxRecordBytes) {
        errno = EFBIG;
        return -1;
    }
    OpenFile file(CreateNameless(folder, 0600));
    if (file.get() < 0) return -1;
    flock(file.get(), LOCK_EX);  // nameless: nobody else can hold it
    if (!WriteWhole(file.get(), text.data(), text.size()) || fsync(file.get()) != 0 ||
        !g_platform.nameNameless(file.get(), folder, name.c_str())) {
        const KeptErrno kept;
        return -1;
    }
    return file.release();
}

// Opens a file of the quarantine only if it is as this program leaves its
// files: a regular file (a FIFO does not block the open), reached without
// a link, with one name, owned by `owner`, writable by nobody else, and at
// most `largest` bytes. -1 with the reason in `whyNot` otherwise.
int OpenBelieved(int folder, const std::string& name, unsigned owner, std::uint64_t largest, std::string& whyNot) {
    OpenFile file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    if (file.get() < 0) {
        whyNot = errno == ELOOP ? "a link" : errno == ENOENT ? "missing" : std::strerror(errno);
        return -1;
    }
    if (fstat(file.get(), &info) != 0) whyNot = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) whyNot = "not a regular file";
    else if (info.st_nlink != 1) whyNot = std::to_string(info.st_nlink) + " names";
    else if (info.st_uid != owner) whyNot = "owned by user " + std::to_string(info.st_uid);
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) whyNot = "writable by others (mode " + OctalMode(info.st_mode) + ")";
    else if (static_cast<std::uint64_t>(info.st_size) > largest)
        whyNot = "larger than " + std::to_string(largest / 1024) + " KiB";
    else return file.release();
    return -1;
}

// The text of a record of the quarantine, believed as OpenBelieved says;
// the descriptor stays in `file` for a lock.
bool ReadBelieved(int folder, const std::string& name, unsigned owner, OpenFile& file, std::string& text,
                  std::string& whyNot) {
    file.reset(OpenBelieved(folder, name, owner, kMaxRecordBytes, whyNot));
    if (file.get() < 0) return false;
    text.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            whyNot = std::strerror(errno);
            return false;
        }
        if (got == 0) return true;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxRecordBytes) {
            whyNot = "grown past 64 KiB";
            return false;
        }
    }
}

// Locks a file of a move or restore under way; false while a running
// program holds it, or once it has been settled and lost its name.
bool LockIfLeft(int fd) {
    struct stat info;
    return flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &info) == 0 && info.st_nlink == 1;
}

// The carrier's path from the root, as a restore needs it whatever folder
// it is started in.
std::string FullPath(const platform::FileRef& carrier, const CarrierFacts& facts) {
    std::string path = facts.folderPath != nullptr ? *facts.folderPath : carrier.path;
    if (facts.folderPath != nullptr) AppendName(path, carrier.name);
    if (path.front() == '/') return path;
    char* folder = getcwd(nullptr, 0);
    if (folder == nullptr) return path;
    std::string absolute = folder;
    std::free(folder);
    AppendName(absolute, path.compare(0, 2, "./") == 0 ? path.c_str() + 2 : path.c_str());
    return absolute;
}

// Splits a path from the root into its folder and its name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// Opens the folder `path` (from the root) one name at a time without
// following any link: no depth is too deep, and an original folder
// swapped for a link since cannot lead a restore away. -1, with the
// reason in `whyNot`, otherwise.
int OpenFolderOnPath(const std::string& path, std::string& whyNot) {
    OpenFile fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t start = 1; fd.get() >= 0 && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        const int next = openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            struct stat info;
            const bool link = fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            if (error == ENOENT) whyNot = "its folder " + path + " is missing";
            else if (link) whyNot = "a link stands on the way to its folder " + path;
            else if (error == ENOTDIR) whyNot = path.substr(0, end) + " is not a folder";
            else whyNot = "its folder " + path + " cannot be opened: " + std::strerror(error);
            return -1;
        }
        fd.reset(next);
    }
    if (fd.get() < 0) whyNot = std::string("the root cannot be opened: ") + std::strerror(errno);
    return fd.release();
}

// True when `name` in `folder` is still the file `device`:`inode`.
bool Holds(int folder, const std::string& name, std::uint64_t device, std::uint64_t inode) {
    struct stat info;
    return fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_dev == device && info.st_ino == inode;
}

// Creates `name`, a restore's partial file, locked; a file of that name no
// running restore holds is what a restore of the same item left when it
// was cut short before its mark was written, and goes first.
int CreatePartial(int folder, const std::string& name) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(folder, name.c_str(), kFlags, 0600);
    if (fd < 0 && errno == EEXIST) {
        const OpenFile left(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info;
        if (left.get() >= 0 && flock(left.get(), LOCK_EX | LOCK_NB) == 0 && fstat(left.get(), &info) == 0 &&
            S_ISREG(info.st_mode) && info.st_nlink == 1 && Holds(folder, name, info.st_dev, info.st_ino))
            unlinkat(folder, name.c_str(), 0);
        fd = openat(folder, name.c_str(), kFlags, 0600);
    }
    if (fd >= 0) flock(fd, LOCK_EX);  // a settling run leaves it alone while this restore runs
    return fd;
}

std::uint64_t DeviceOf(const FileEvidence& evidence) {
    return makedev(evidence.deviceMajor, evidence.deviceMinor);
}

// Gives a restored file what its record says it had, through the
// descriptor of the file just made. The owner goes first, as changing it
// drops set-id bits; then the mode; then the attributes, ACLs among them,
// which refine the mode; the times last, as every change before moves
// them.
void GiveBack(int fd, const QuarantineRecord& record, std::string& warnings) {
    const FileEvidence& evidence = record.evidence;
    if (fchown(fd, evidence.uid, evidence.gid) != 0)
        warnings += std::string("owner ") + std::to_string(evidence.uid) + ':' + std::to_string(evidence.gid) +
                    " (" + std::strerror(errno) + "); ";
    if (fchmod(fd, evidence.mode) != 0) warnings += "mode " + OctalMode(evidence.mode) + "; ";
    for (const auto& [name, value] : evidence.attributes)
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            warnings += "attribute " + name + " (" + std::strerror(errno) + "); ";
    for (const DigestedAttribute& attribute : record.digestedAttributes)
        warnings += "attribute " + attribute.name + " (kept only as its SHA-256); ";
    struct timespec times[2];
    times[0].tv_sec = evidence.accessed.seconds;
    times[0].tv_nsec = evidence.accessed.known ? evidence.accessed.nanoseconds : UTIME_OMIT;
    times[1].tv_sec = evidence.modified.seconds;
    times[1].tv_nsec = evidence.modified.known ? evidence.modified.nanoseconds : UTIME_OMIT;
    if (futimens(fd, times) != 0) warnings += "times; ";
    if (!warnings.empty()) warnings.resize(warnings.size() - 2);
}

// The ids of the quarantine's files that end with `suffix`.
std::vector<std::string> IdsEndingWith(int folder, const char* suffix) {
    std::vector<std::string> ids;
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) ::close(fd);
        return ids;
    }
    const std::size_t length = std::strlen(suffix);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() < length || name.compare(name.size() - length, length, suffix) != 0) continue;
        const std::string id = name.substr(0, name.size() - length);
        if (IsItemId(id)) ids.push_back(id);
    }
    closedir(listing);
    return ids;
}

void Say(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
    std::fprintf(stderr, format, a.c_str(), b.c_str(), c.c_str());
}

// A new item's record as far as the item itself does not tell it: when,
// where and by what it was taken, what it carries and where it came from.
QuarantineRecord NewRecord(const char* threatName, const std::string& originalPath, const char* method) {
    static const ReportSource reportSource = ThisReportSource();
    QuarantineRecord record;
    record.taken = Now();
    record.host = reportSource.host;
    record.program = "fixtarnel " + reportSource.version;
    record.threat = ThreatOf(threatName);
    record.originalPath = originalPath;
    record.method = method;
    return record;
}

}  // namespace

std::string NewItemId() {
    const FileTime now = Now();
    const time_t seconds = static_cast<time_t>(now.seconds);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    unsigned char random[3] = {};
    if (getrandom(random, sizeof random, 0) != sizeof random) {
        // Only the name's uniqueness rests on these; a taken name is tried again.
        const unsigned value = static_cast<unsigned>(getpid()) ^ now.nanoseconds;
        std::memcpy(random, &value, sizeof random);
    }
    char id[64];
    std::snprintf(id, sizeof id, "%04d%02d%02dT%02d%02d%02d.%06uZ-%02x%02x%02x", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(now.nanoseconds / 1000),
                  random[0], random[1], random[2]);
    return id;
}

bool IsItemId(const std::string& name) {
    static constexpr char kShape[] = "00000000T000000.000000Z-xxxxxx";
    if (name.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        switch (kShape[i]) {
        case '0':
            if (c < '0' || c > '9') return false;
            break;
        case 'x':
            if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
                return false;
            break;
        default:
            if (c != kShape[i]) return false;
        }
    }
    return true;
}

std::unique_ptr<Quarantine> Quarantine::Adopt(const char* path, platform::Folder* folder) {
    platform::FileIdentity identity;
    if (!g_platform.folderIdentity(folder, &identity)) {
        g_platform.closeFolder(folder);
        return nullptr;
    }
    return std::unique_ptr<Quarantine>(new Quarantine(path, folder, identity));
}

std::unique_ptr<Quarantine> Quarantine::Open(const char* path, const char** whyNot) {
    platform::Folder* folder = g_platform.openQuarantine(path, true, whyNot);
    if (folder == nullptr) return nullptr;
    std::unique_ptr<Quarantine> quarantine = Adopt(path, folder);
    if (quarantine == nullptr) {
        *whyNot = std::strerror(errno);
        return nullptr;
    }
    quarantine->SettleUnfinished();
    return quarantine;
}

std::unique_ptr<Quarantine> Quarantine::OpenExisting(const char* path, const char** whyNot) {
    platform::Folder* folder = g_platform.openQuarantine(path, false, whyNot);
    if (folder == nullptr) return nullptr;
    std::unique_ptr<Quarantine> quarantine = Adopt(path, folder);
    if (quarantine == nullptr) *whyNot = std::strerror(errno);
    return quarantine;
}

Quarantine::Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity)
    : m_path(path), m_folder(folder), m_identity(identity), m_owner(geteuid()) {
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
}

Quarantine::~Quarantine() {
    g_platform.closeFolder(m_folder);
}

int Quarantine::Fd() const {
    return m_folder->fd;
}

ScanVerdict Quarantine::Take(const platform::FileRef& carrier, const char* threatName, CarrierFacts& facts) const {
    if (!facts.evidence.taken || facts.evidence.sha256.empty()) {
        errno = ENODATA;  // nothing to check the copy against
        return ScanVerdict::RemoveFailed;
    }
    platform::FileRef judged = carrier;
    const OpenFile source(static_cast<int>(g_platform.openForReading(judged)));
    struct stat info;
    if (source.get() < 0) return ScanVerdict::RemoveFailed;
    if (fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != carrier.checked.device ||
        info.st_ino != carrier.checked.inode) {
        errno = ENOENT;  // no longer the file judged
        return ScanVerdict::RemoveFailed;
    }

    QuarantineRecord record = NewRecord(threatName, FullPath(carrier, facts), "copy");
    record.evidence = facts.evidence;

    // The intent goes first, and holds its lock until the move is done:
    // whenever the program stops, the next run knows what was under way.
    OpenFile intent;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        record.id = NewItemId();
        intent.reset(WriteNewFile(m_folder, record.id + kIntentSuffix, RecordJson(record)));
        if (intent.get() >= 0 || errno != EEXIST) break;
    }
    if (intent.get() < 0 || fsync(Fd()) != 0) {
        const KeptErrno kept;
        if (intent.get() >= 0) Forget(record.id, kIntentSuffix);
        return ScanVerdict::RemoveFailed;
    }
    // Our own file, whatever the carrier was: nothing the carrier's owner
    // keeps (another name, an open descriptor) reaches it.
    const OpenFile item(CreateNameless(m_folder, 0400));
    bool done = item.get() >= 0 && CopyHashing(source.get(), item.get(), record.itemSha256);
    if (done && record.itemSha256 != record.evidence.sha256) {
        errno = ENOENT;  // rewritten since it was judged: no longer the carrier found
        done = false;
    }
    done = done && fsync(item.get()) == 0 && g_platform.nameNameless(item.get(), m_folder, record.id.c_str());
    const OpenFile recordFile(done ? WriteNewFile(m_folder, record.id + kRecordSuffix, RecordJson(record)) : -1);
    done = done && recordFile.get() >= 0 && fsync(Fd()) == 0;
    // Only with the item and its record on disk does the scanned name go.
    done = done && g_platform.deleteFile(carrier);
    if (!done) {
        const KeptErrno kept;
        unlinkat(Fd(), (record.id + kRecordSuffix).c_str(), 0);
        unlinkat(Fd(), record.id.c_str(), 0);
        Forget(record.id, kIntentSuffix);
        return ScanVerdict::RemoveFailed;
    }
    Forget(record.id, kIntentSuffix);
    Journal("quarantined", record);
    facts.quarantineId = record.id;
    facts.movedTo = m_path + record.id;
    return ScanVerdict::Moved;
}

// Removes the file `id` + `suffix` and makes its going durable.
void Quarantine::Forget(const std::string& id, const char* suffix) const {
    unlinkat(Fd(), (id + suffix).c_str(), 0);
    fsync(Fd());
}

void Quarantine::SettleUnfinished() const {
    for (const std::string& id : IdsEndingWith(Fd(), kIntentSuffix)) {
        OpenFile file;
        std::string text, whyNot;
        QuarantineRecord record;
        if (!ReadBelieved(Fd(), id + kIntentSuffix, m_owner, file, text, whyNot)) {
            if (whyNot != "missing")
                Say("fixtarnel: left '%s%s.intent', the mark of a move: %s\n", EscapedName(m_path.c_str()), id, whyNot);
            continue;
        }
        if (!LockIfLeft(file.get())) continue;  // under way, or settled by another run
        if (!ReadRecord(text, record, whyNot) || record.id != id) {
            Say("fixtarnel: left '%s%s.intent', the mark of a move: %s\n", EscapedName(m_path.c_str()), id, whyNot);
            continue;
        }
        SettleMove(record);
    }
    for (const std::string& id : IdsEndingWith(Fd(), kRestoringSuffix)) {
        OpenFile file;
        std::string text, whyNot;
        RestoreMark mark;
        if (!ReadBelieved(Fd(), id + kRestoringSuffix, m_owner, file, text, whyNot)) {
            if (whyNot != "missing")
                Say("fixtarnel: left '%s%s.restoring', the mark of a restore: %s\n", EscapedName(m_path.c_str()), id,
                    whyNot);
            continue;
        }
        if (!LockIfLeft(file.get())) continue;
        if (!ReadRestoreMark(text, mark) || mark.id != id) {
            Say("fixtarnel: left '%s%s.restoring', the mark of a restore: %s\n", EscapedName(m_path.c_str()), id,
                "it is not readable");
            continue;
        }
        SettleRestore(mark);
    }
}

// A move cut short: the item is named only once whole, so either it is
// there and the move is finished now, or nothing was taken.
void Quarantine::SettleMove(const QuarantineRecord& intended) const {
    const std::string& id = intended.id;
    const std::string path = EscapedName(intended.originalPath.c_str());
    struct stat info;
    if (fstatat(Fd(), id.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        std::string folderPath, name, whyNot;
        SplitPath(intended.originalPath, folderPath, name);
        const OpenFile folder(OpenFolderOnPath(folderPath, whyNot));
        const bool inPlace = folder.get() >= 0 && Holds(folder.get(), name, DeviceOf(intended.evidence),
                                                         intended.evidence.inode);
        Say(inPlace ? "fixtarnel: a move of '%s' was cut short before its copy was whole: the carrier is still in "
                      "its place\n"
                    : "fixtarnel: a move of '%s' was cut short before its copy was whole, and the carrier is no "
                      "longer in its place: nothing of it was taken\n",
            path);
        Forget(id, kIntentSuffix);
        return;
    }
    std::string whyNot;
    if (fstatat(Fd(), (id + kRecordSuffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        QuarantineRecord record = intended;
        const OpenFile item(OpenBelieved(Fd(), id, m_owner, record.evidence.size, whyNot));
        if (item.get() >= 0 && (!CopyHashing(item.get(), -1, record.itemSha256) ||
                                record.itemSha256 != record.evidence.sha256))
            whyNot = "its bytes do not match the carrier's";
        const OpenFile recordFile(whyNot.empty() ? WriteNewFile(m_folder, id + kRecordSuffix, RecordJson(record)) : -1);
        if (recordFile.get() < 0 || fsync(Fd()) != 0) {
            if (whyNot.empty()) whyNot = std::strerror(errno);
            Say("fixtarnel: a move of '%s' into '%s' was cut short and cannot be finished: %s\n", path,
                EscapedName((m_path + id).c_str()), whyNot);
            return;
        }
    }
    // The item and its record are on disk: the scanned name may go, if it
    // still holds the carrier.
    std::string folderPath, name;
    SplitPath(intended.originalPath, folderPath, name);
    const OpenFile folder(OpenFolderOnPath(folderPath, whyNot));
    if (folder.get() >= 0 && Holds(folder.get(), name, DeviceOf(intended.evidence), intended.evidence.inode))
        unlinkat(folder.get(), name.c_str(), 0);
    Say("fixtarnel: finished the move of '%s' into '%s', cut short by a run that stopped\n", path,
        EscapedName((m_path + id).c_str()));
    Forget(id, kIntentSuffix);
    Journal("quarantined", intended);
}

// A restore cut short: the new file is named only once whole, so either
// it has its name and the restore is finished now, or the item stays and
// whatever was made for it goes.
void Quarantine::SettleRestore(const RestoreMark& mark) const {
    std::string whyNot;
    const OpenFile folder(OpenFolderOnPath(mark.folder, whyNot));
    const std::string path = (mark.folder == "/" ? "" : mark.folder) + "/" + mark.name;
    if (folder.get() >= 0 && Holds(folder.get(), mark.name, mark.device, mark.inode)) {
        QuarantineRecord record;
        OpenFile file;
        std::string text;
        const bool known = ReadBelieved(Fd(), mark.id + kRecordSuffix, m_owner, file, text, whyNot) &&
                           ReadRecord(text, record, whyNot);
        unlinkat(Fd(), mark.id.c_str(), 0);
        unlinkat(Fd(), (mark.id + kRecordSuffix).c_str(), 0);
        Say("fixtarnel: finished the restore of %s to '%s', cut short by a run that stopped\n", mark.id,
            EscapedName(path.c_str()));
        Forget(mark.id, kRestoringSuffix);
        if (known) Journal("restored", record);
        return;
    }
    if (folder.get() >= 0 && !mark.partial.empty() && Holds(folder.get(), mark.partial, mark.device, mark.inode)) {
        const OpenFile partial(openat(folder.get(), mark.partial.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (partial.get() >= 0 && flock(partial.get(), LOCK_EX | LOCK_NB) == 0 &&
            Holds(folder.get(), mark.partial, mark.device, mark.inode) &&
            unlinkat(folder.get(), mark.partial.c_str(), 0) == 0)
            Say("fixtarnel: removed '%s/%s', a partial file left by a restore cut short\n",
                EscapedName(mark.folder == "/" ? "" : mark.folder.c_str()), EscapedName(mark.partial.c_str()));
    }
    Say("fixtarnel: a restore of %s to '%s' was cut short; the item stays in the quarantine\n", mark.id,
        EscapedName(path.c_str()));
    Forget(mark.id, kRestoringSuffix);
}

// One line per event, appended in one write so that lines of several
// threads or runs never mix. False, said, when it cannot be written.
bool Quarantine::Journal(const char* action, const QuarantineRecord& record) const {
    using Json = nlohmann::ordered_json;
    Json line;
    line["time"] = IsoTime(Now());
    line["action"] = action;
    line["id"] = record.id;
    line["path"] = record.originalPath;
    line["path_base64"] = Base64(record.originalPath.data(), record.originalPath.size());
    line["threat"] = record.threat;
    line["sha256"] = record.evidence.sha256;
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
    const bool written = g_platform.appendToFile(m_folder, kJournalName, text.data(), text.size());
    if (!written)
        std::fprintf(stderr, "fixtarnel: cannot write the journal '%s%s': %s\n", EscapedName(m_path.c_str()).c_str(),
                     kJournalName, std::strerror(errno));
    return written;
}

std::vector<QuarantineItem> Quarantine::Items() const {
    std::set<std::string> ids;
    for (const std::string& id : IdsEndingWith(Fd(), "")) ids.insert(id);
    for (const std::string& id : IdsEndingWith(Fd(), kRecordSuffix)) ids.insert(id);
    std::set<std::string> intents;
    for (const std::string& id : IdsEndingWith(Fd(), kIntentSuffix)) intents.insert(id);
    std::vector<QuarantineItem> list;
    for (const std::string& id : ids) {  // sorted by id, which sorts by time
        QuarantineItem item;
        item.id = id;
        std::string why;
        const OpenFile itemFile(OpenBelieved(Fd(), id, m_owner, UINT64_MAX, why));
        if (itemFile.get() < 0) {
            if (why == "missing" && intents.count(id) != 0) continue;  // a move settled by the next run
            item.suspect = true;
            item.whyNoRecord = "suspect: its item: " + why;
            list.push_back(std::move(item));
            continue;
        }
        OpenFile recordFile;
        std::string text;
        if (!ReadBelieved(Fd(), id + kRecordSuffix, m_owner, recordFile, text, why)) {
            if (why == "missing") {
                item.whyNoRecord = intents.count(id) != 0
                                       ? "its move was cut short; the next --move or --restore finishes it"
                                       : "it has no record";
            } else {
                item.suspect = true;
                item.whyNoRecord = "suspect: its record: " + why;
            }
        } else if (!ReadRecord(text, item.record, why)) {
            item.whyNoRecord = why;
        } else if (item.record.id != id) {
            item.whyNoRecord = "its record names another item";
        } else {
            item.hasRecord = true;
        }
        list.push_back(std::move(item));
    }
    return list;
}

bool Quarantine::Restore(const QuarantineRecord& record, const std::string& destination, std::string& whyNot,
                         std::string& warnings) const {
    if (record.evidence.sha256.empty()) {
        whyNot = "its record holds no SHA-256 to check it against";
        return false;
    }
    if (!IsPlainAbsolutePath(destination)) {
        whyNot = "its place " + destination + " is not a plain path from the root";
        return false;
    }
    std::string why;
    const OpenFile item(OpenBelieved(Fd(), record.id, m_owner, UINT64_MAX, why));
    if (item.get() < 0) {
        whyNot = "the item cannot be believed: " + why;
        return false;
    }
    struct stat itemInfo;
    std::string sha256;
    if (fstat(item.get(), &itemInfo) != 0 || static_cast<std::uint64_t>(itemInfo.st_size) != record.evidence.size) {
        whyNot = "the item's size no longer matches its record";
        return false;
    }
    if (!CopyHashing(item.get(), -1, sha256)) {
        whyNot = std::string("the item cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (sha256 != record.evidence.sha256) {
        whyNot = "the item's bytes no longer match its record (SHA-256 " + sha256 + ")";
        return false;
    }
    std::string folderPath, name;
    SplitPath(destination, folderPath, name);
    const int folderFd = OpenFolderOnPath(folderPath, whyNot);
    if (folderFd < 0) return false;
    const HeldFolder folder(platform::WrapFolder(folderFd));
    if (folder.get() == nullptr) {
        whyNot = std::strerror(ENOMEM);
        return false;
    }
    struct stat taken;
    if (fstatat(folder.fd(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        whyNot = "a file already has its name " + destination;
        return false;
    }

    // A new file, made here and nameless while it is written where the
    // file system allows; nothing anyone else holds becomes it.
    RestoreMark mark;
    mark.id = record.id;
    mark.folder = folderPath;
    mark.name = name;
    OpenFile made(CreateNameless(folder.get(), 0600));
    if (made.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        mark.partial = kPartialPrefix + record.id;
        made.reset(CreatePartial(folder.fd(), mark.partial));
    }
    struct stat madeInfo;
    if (made.get() < 0 || fstat(made.get(), &madeInfo) != 0) {
        whyNot = std::string("it cannot be made in its folder: ") + std::strerror(errno);
        return false;
    }
    mark.device = madeInfo.st_dev;
    mark.inode = madeInfo.st_ino;
    // Its mark goes first, so that a run cut short is settled by the next.
    const OpenFile marked(WriteNewFile(m_folder, record.id + kRestoringSuffix, RestoreMarkJson(mark)));
    bool restored = marked.get() >= 0 && fsync(Fd()) == 0;
    if (!restored) whyNot = errno == EEXIST ? "another restore of it is under way"
                                            : std::string("its restore cannot be marked: ") + std::strerror(errno);
    std::string copied;
    if (restored && (!CopyHashing(item.get(), made.get(), copied) || copied != record.evidence.sha256)) {
        whyNot = std::string("it cannot be written back: ") + std::strerror(errno);
        restored = false;
    }
    if (restored) GiveBack(made.get(), record, warnings);
    if (restored && fsync(made.get()) != 0) {
        whyNot = std::string("it cannot be written back: ") + std::strerror(errno);
        restored = false;
    }
    if (restored) {
        restored = mark.partial.empty()
                       ? g_platform.nameNameless(made.get(), folder.get(), name.c_str())
                       : renameat2(folder.fd(), mark.partial.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) == 0;
        if (!restored) whyNot = errno == EEXIST ? "a file already has its name " + destination
                                                : std::string("it cannot be named: ") + std::strerror(errno);
    }
    if (!restored) {
        if (!mark.partial.empty()) unlinkat(folder.fd(), mark.partial.c_str(), 0);
        if (marked.get() >= 0) Forget(record.id, kRestoringSuffix);
        return false;
    }
    fsync(folder.fd());
    unlinkat(Fd(), record.id.c_str(), 0);
    unlinkat(Fd(), (record.id + kRecordSuffix).c_str(), 0);
    Forget(record.id, kRestoringSuffix);
    Journal("restored", record);
    return true;
}

bool Quarantine::KeepMessage(const std::string& message, const char* threatName, const std::string& name,
                             std::string& id) const {
    QuarantineRecord record = NewRecord(threatName, name, "message");
    record.itemSha256 = Sha256Hex(message.data(), message.size());
    record.evidence.taken = true;
    record.evidence.sha256 = record.itemSha256;
    record.evidence.size = message.size();
    record.evidence.uid = m_owner;
    record.evidence.gid = getegid();
    record.evidence.mode = 0400;
    record.evidence.modified = record.taken;
    record.evidence.accessed = record.taken;
    // As a carrier's item: a file of our own, on the disk before its name,
    // and its record after it.
    const OpenFile item(CreateNameless(m_folder, 0400));
    bool named = false;
    if (item.get() >= 0 && WriteWhole(item.get(), message.data(), message.size()) && fsync(item.get()) == 0) {
        for (int attempt = 0; !named && attempt < kMaxAttempts; ++attempt) {
            record.id = NewItemId();
            named = g_platform.nameNameless(item.get(), m_folder, record.id.c_str());
            if (!named && errno != EEXIST) break;
        }
    }
    const OpenFile recordFile(named ? WriteNewFile(m_folder, record.id + kRecordSuffix, RecordJson(record)) : -1);
    if (recordFile.get() < 0 || fsync(Fd()) != 0) {
        const KeptErrno kept;
        if (recordFile.get() >= 0) unlinkat(Fd(), (record.id + kRecordSuffix).c_str(), 0);
        if (named) unlinkat(Fd(), record.id.c_str(), 0);
        return false;
    }
    Journal("quarantined", record);
    id = record.id;
    return true;
}
