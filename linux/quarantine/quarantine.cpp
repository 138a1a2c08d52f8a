#include "linux/quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "engine/walk.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/shared/json_text.h"
#include "platform/posix/folder.h"

using platform::g_platform;

namespace {

// Enough for any real collision of ids; past it something is wrong.
constexpr int kMaxAttempts = 100;
constexpr char kRecordSuffix[] = ".json";
constexpr char kJournalName[] = "journal.jsonl";

// A descriptor closed when it goes out of scope.
class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    ~OpenFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The SHA-256 of everything `fd` holds, read from its start.
bool HashOf(int fd, std::string& sha256) {
    std::string content;
    char buffer[16384];
    for (off_t offset = 0;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    sha256 = Sha256Hex(content.data(), content.size());
    return true;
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

// Opens the folder that holds `path` without following any link on the
// way, unless `follow`: the user may name a folder through a link, but an
// original folder swapped for a link since must not lead a restore away.
int OpenFolderOf(const std::string& folder, bool follow, std::string& whyNot) {
    int fd;
    if (follow) {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how));
    }
    if (fd >= 0) return fd;
    switch (errno) {
    case ENOENT:
        whyNot = "its folder " + folder + " is missing";
        break;
    case ELOOP:
    case EXDEV:
        whyNot = "a link stands on the way to its folder " + folder;
        break;
    case ENOTDIR:
        whyNot = folder + " is not a folder";
        break;
    default:
        whyNot = "its folder " + folder + " cannot be opened: " + std::strerror(errno);
    }
    return -1;
}

// Gives a restored file what its record says it had. The owner goes
// first, as changing it drops set-id bits; then the mode; then the
// attributes, ACLs among them, which refine the mode; the times last, as
// every change before moves them.
void GiveBack(int fd, const FileEvidence& evidence, std::string& warnings) {
    if (fchown(fd, evidence.uid, evidence.gid) != 0)
        warnings += std::string("owner ") + std::to_string(evidence.uid) + ':' + std::to_string(evidence.gid) +
                    " (" + std::strerror(errno) + "); ";
    if (fchmod(fd, evidence.mode) != 0) warnings += "mode " + OctalMode(evidence.mode) + "; ";
    for (const auto& [name, value] : evidence.attributes)
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            warnings += "attribute " + name + " (" + std::strerror(errno) + "); ";
    struct timespec times[2];
    times[0].tv_sec = evidence.accessed.seconds;
    times[0].tv_nsec = evidence.accessed.known ? evidence.accessed.nanoseconds : UTIME_OMIT;
    times[1].tv_sec = evidence.modified.seconds;
    times[1].tv_nsec = evidence.modified.known ? evidence.modified.nanoseconds : UTIME_OMIT;
    if (futimens(fd, times) != 0) warnings += "times; ";
    if (!warnings.empty()) warnings.resize(warnings.size() - 2);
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
    platform::Folder* folder = g_platform.openQuarantine(path, whyNot);
    if (folder == nullptr) return nullptr;
    std::unique_ptr<Quarantine> quarantine = Adopt(path, folder);
    if (quarantine == nullptr) {
        *whyNot = std::strerror(errno);
        return nullptr;
    }
    // Redundant by construction: the original stays until its copy is whole.
    g_platform.sweepPartialCopies(
        folder,
        [](void* quarantinePath, const char* name) {
            std::fprintf(stderr, "fixtarnel: removed '%s%s', a partial file left by an interrupted move\n",
                         static_cast<const std::string*>(quarantinePath)->c_str(), name);
        },
        &quarantine->m_path);
    return quarantine;
}

std::unique_ptr<Quarantine> Quarantine::OpenExisting(const char* path) {
    platform::Folder* folder = g_platform.openFolder(nullptr, path, path);
    return folder != nullptr ? Adopt(path, folder) : nullptr;
}

Quarantine::Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity)
    : m_path(path), m_folder(folder), m_identity(identity) {
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
}

Quarantine::~Quarantine() {
    g_platform.closeFolder(m_folder);
}

bool Quarantine::IsPrivate() const {
    struct stat info;
    return fstat(Fd(), &info) == 0 && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int Quarantine::Fd() const {
    return m_folder->fd;
}

ScanVerdict Quarantine::Take(const platform::FileRef& carrier, const char* threatName, CarrierFacts& facts) const {
    QuarantineRecord record;
    platform::MoveResult result = platform::MoveResult::NameTaken;
    for (int attempt = 0; attempt < kMaxAttempts && result == platform::MoveResult::NameTaken; ++attempt) {
        record.id = NewItemId();
        result = g_platform.moveFile(carrier, m_folder, record.id.c_str());
    }
    if (result != platform::MoveResult::Moved && result != platform::MoveResult::Copied)
        return ScanVerdict::RemoveFailed;

    static const ReportSource source = ThisReportSource();
    record.taken = Now();
    record.host = source.host;
    record.program = "fixtarnel " + source.version;
    record.threat = ThreatOf(threatName);
    record.originalPath = FullPath(carrier, facts);
    record.method = result == platform::MoveResult::Copied ? "copy" : "rename";
    record.evidence = facts.evidence;
    if (result == platform::MoveResult::Copied) {
        const OpenFile item(openat(Fd(), record.id.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (item.get() < 0 || !HashOf(item.get(), record.itemSha256)) record.itemSha256.clear();
    }
    // The carrier is in the quarantine either way; a record that cannot be
    // written is said, and the item is still listed by its id.
    if (!WriteRecord(record))
        std::fprintf(stderr, "fixtarnel: cannot write the record of '%s%s': %s\n", m_path.c_str(), record.id.c_str(),
                     std::strerror(errno));
    Journal("quarantined", record);
    facts.quarantineId = record.id;
    facts.movedTo = m_path + record.id;
    return ScanVerdict::Moved;
}

// Written under a partial name, locked, flushed, then renamed into place:
// a record is there whole or not at all, whenever the program is stopped,
// and one cut short is swept by the next run.
bool Quarantine::WriteRecord(const QuarantineRecord& record) const {
    const std::string name = record.id + kRecordSuffix;
    const std::string temporary = platform::kPartialFilePrefix + std::to_string(getpid()) + "." + name;
    OpenFile file(openat(Fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    flock(file.get(), LOCK_EX | LOCK_NB);  // just made: nobody else holds it
    const bool written = WriteWhole(file.get(), RecordJson(record) + '\n') && fsync(file.get()) == 0 &&
                         ::close(file.release()) == 0 &&
                         renameat2(Fd(), temporary.c_str(), Fd(), name.c_str(), RENAME_NOREPLACE) == 0;
    if (!written) {
        const int error = errno;
        unlinkat(Fd(), temporary.c_str(), 0);
        errno = error;
        return false;
    }
    fsync(Fd());
    return true;
}

// One line per event, appended in one write so that lines of several
// threads or runs never mix.
void Quarantine::Journal(const char* action, const QuarantineRecord& record) const {
    using Json = nlohmann::ordered_json;
    Json line;
    line["time"] = IsoTime(Now());
    line["action"] = action;
    line["id"] = record.id;
    line["path"] = record.originalPath;
    line["path_base64"] = Base64(record.originalPath.data(), record.originalPath.size());
    line["threat"] = record.threat;
    line["sha256"] = record.evidence.sha256;
    const OpenFile journal(openat(Fd(), kJournalName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (journal.get() < 0 ||
        !WriteWhole(journal.get(), line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n') ||
        fdatasync(journal.get()) != 0)
        std::fprintf(stderr, "fixtarnel: cannot write the journal '%s%s': %s\n", m_path.c_str(), kJournalName,
                     std::strerror(errno));
}

std::vector<QuarantineItem> Quarantine::Items() const {
    std::map<std::string, QuarantineItem> items;  // sorted by id, which sorts by time
    const int fd = openat(Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = fd >= 0 ? fdopendir(fd) : nullptr;
    if (folder == nullptr) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    std::vector<std::string> records;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (IsItemId(name)) {
            items[name].id = name;
        } else if (name.size() > sizeof kRecordSuffix - 1 &&
                   name.compare(name.size() - (sizeof kRecordSuffix - 1), std::string::npos, kRecordSuffix) == 0 &&
                   IsItemId(name.substr(0, name.size() - (sizeof kRecordSuffix - 1)))) {
            records.push_back(name);
        }
    }
    closedir(folder);
    for (const std::string& name : records) {
        const std::string id = name.substr(0, name.size() - (sizeof kRecordSuffix - 1));
        const auto item = items.find(id);
        if (item == items.end()) continue;  // given back, but cut short before its record went
        const OpenFile file(openat(Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string text;
        char buffer[16384];
        ssize_t got;
        while (file.get() >= 0 && (got = read(file.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        item->second.hasRecord = ReadRecord(text, item->second.record, item->second.whyNoRecord) &&
                                 item->second.record.id == id;
        if (!item->second.hasRecord && item->second.whyNoRecord.empty())
            item->second.whyNoRecord = "its record names another item";
    }
    std::vector<QuarantineItem> list;
    for (auto& [id, item] : items) {
        if (!item.hasRecord && item.whyNoRecord.empty()) item.whyNoRecord = "it has no record";
        list.push_back(std::move(item));
    }
    return list;
}

bool Quarantine::Restore(const QuarantineRecord& record, const std::string& destination, bool followFolder,
                         std::string& whyNot, std::string& warnings) const {
    if (record.evidence.sha256.empty()) {
        whyNot = "its record holds no SHA-256 to check it against";
        return false;
    }
    const OpenFile item(openat(Fd(), record.id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat itemInfo;
    std::string sha256;
    if (item.get() < 0 || fstat(item.get(), &itemInfo) != 0 || !S_ISREG(itemInfo.st_mode) ||
        !HashOf(item.get(), sha256)) {
        whyNot = std::string("the item cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (sha256 != record.evidence.sha256) {
        whyNot = "the item's bytes no longer match its record (SHA-256 " + sha256 + ")";
        return false;
    }
    const std::size_t slash = destination.rfind('/');
    const std::string folderPath = slash == 0 ? "/" : destination.substr(0, slash);
    const std::string name = destination.substr(slash + 1);
    const int folderFd = OpenFolderOf(folderPath, followFolder, whyNot);
    if (folderFd < 0) return false;
    platform::Folder* folder = platform::WrapFolder(folderFd);
    if (folder == nullptr) {
        whyNot = std::strerror(ENOMEM);
        return false;
    }

    platform::FileRef ref;
    ref.path = record.id.c_str();
    ref.folder = m_folder;
    ref.name = record.id.c_str();
    ref.checked = {itemInfo.st_dev, itemInfo.st_ino};
    const platform::MoveResult result = g_platform.moveFile(ref, folder, name.c_str());
    bool restored = result == platform::MoveResult::Moved || result == platform::MoveResult::Copied;
    if (result == platform::MoveResult::NameTaken) whyNot = "a file already has its name " + destination;
    else if (!restored) whyNot = std::string("it cannot be moved back: ") + std::strerror(errno);
    if (restored) {
        const OpenFile placed(openat(folder->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (placed.get() >= 0) GiveBack(placed.get(), record.evidence, warnings);
        else warnings = std::string("owner, mode, attributes and times (") + std::strerror(errno) + ")";
        unlinkat(Fd(), (record.id + kRecordSuffix).c_str(), 0);
        fsync(Fd());
        Journal("restored", record);
    }
    g_platform.closeFolder(folder);
    return restored;
}

bool Quarantine::KeepMessage(const std::string& message, const char* threatName, const std::string& name,
                             std::string& id) const {
    static const ReportSource source = ThisReportSource();
    QuarantineRecord record;
    record.id = NewItemId();
    const std::string temporary = platform::kPartialFilePrefix + std::to_string(getpid()) + "." + record.id;
    OpenFile file(openat(Fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    flock(file.get(), LOCK_EX | LOCK_NB);  // just made: nobody else holds it
    struct stat info;
    const bool written = WriteWhole(file.get(), message) && fsync(file.get()) == 0 && fstat(file.get(), &info) == 0 &&
                         ::close(file.release()) == 0 &&
                         renameat2(Fd(), temporary.c_str(), Fd(), record.id.c_str(), RENAME_NOREPLACE) == 0;
    if (!written) {
        const int error = errno;
        unlinkat(Fd(), temporary.c_str(), 0);
        errno = error;
        return false;
    }
    record.taken = Now();
    record.host = source.host;
    record.program = "fixtarnel " + source.version;
    record.threat = ThreatOf(threatName);
    record.originalPath = name;
    record.method = "message";
    record.evidence.taken = true;
    record.evidence.sha256 = Sha256Hex(message.data(), message.size());
    record.evidence.size = message.size();
    record.evidence.uid = info.st_uid;
    record.evidence.gid = info.st_gid;
    record.evidence.mode = 0600;
    record.evidence.modified = record.taken;
    record.evidence.accessed = record.taken;
    if (!WriteRecord(record))
        std::fprintf(stderr, "fixtarnel: cannot write the record of '%s%s': %s\n", m_path.c_str(), record.id.c_str(),
                     std::strerror(errno));
    Journal("quarantined", record);
    id = record.id;
    return true;
}
