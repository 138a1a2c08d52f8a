#include "linux/quarantine/quarantine.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "engine/walk.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/shared/absolute_path.h"
#include "linux/shared/json_text.h"

using platform::g_platform;
using platform::Handle;
using platform::kNoHandle;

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

// A file open through the seam, closed when it goes out of scope.
class OpenFile {
public:
    explicit OpenFile(Handle file = kNoHandle) : m_file(file) {}
    ~OpenFile() {
        if (m_file != kNoHandle) g_platform.close(m_file);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    void reset(Handle file) {
        if (m_file != kNoHandle) g_platform.close(m_file);
        m_file = file;
    }
    Handle release() {
        const Handle file = m_file;
        m_file = kNoHandle;
        return file;
    }
    Handle get() const { return m_file; }
    bool open() const { return m_file != kNoHandle; }

private:
    Handle m_file;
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

// Reads `from` from its start in pieces, hashing every byte and writing
// it to `to` unless that is kNoHandle: an item is never held whole in
// memory.
bool CopyHashing(Handle from, Handle to, std::string& sha256) {
    if (!g_platform.seekToStart(from)) return false;
    Sha256Stream hash;
    char buffer[16384];
    for (;;) {
        const long got = g_platform.read(from, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) break;
        hash.Add(buffer, static_cast<std::size_t>(got));
        if (to != kNoHandle && !g_platform.writeWhole(to, buffer, static_cast<std::size_t>(got))) return false;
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

private:
    platform::Folder* m_folder;
};

// The file `name` of `folder`, as the seam reaches it.
platform::FileRef FileIn(platform::Folder* folder, const std::string& name) {
    platform::FileRef file;
    file.path = name.c_str();
    file.folder = folder;
    file.name = name.c_str();
    return file;
}

std::uint64_t DeviceOf(const platform::FileStatus& status) {
    return makedev(status.deviceMajor, status.deviceMinor);
}

// Writes `text` as the new file `name` of the quarantine, whole and on the
// disk before it gets its name, and locked from the start: the returned
// file holds the lock that tells a settling run it is in use until it is
// closed. kNoHandle with errno (EEXIST when the name is taken, EFBIG past
// the records' bound).
Handle WriteNewFile(platform::Folder* folder, const std::string& name, const std::string& text) {
    if (text.size() > kMaxRecordBytes) {
        errno = EFBIG;
        return kNoHandle;
    }
    OpenFile file(g_platform.createNameless(folder, 0600));
    if (!file.open()) return kNoHandle;
    g_platform.lockFile(file.get(), true);  // nameless: nobody else can hold it
    if (!g_platform.writeWhole(file.get(), text.data(), text.size()) || !g_platform.flushFile(file.get()) ||
        !g_platform.nameNameless(file.get(), folder, name.c_str())) {
        const KeptErrno kept;
        return kNoHandle;
    }
    return file.release();
}

// Opens a file of the quarantine only if it is as this program leaves its
// files: a regular file (a FIFO does not block the open), reached without
// a link, with one name, owned by `owner`, writable by nobody else, and at
// most `largest` bytes. kNoHandle with the reason in `whyNot` otherwise.
Handle OpenBelieved(platform::Folder* folder, const std::string& name, unsigned owner, std::uint64_t largest,
                    std::string& whyNot) {
    platform::FileRef ref = FileIn(folder, name);
    OpenFile file(g_platform.openForReading(ref));
    platform::FileStatus info;
    if (!file.open()) {
        whyNot = errno == ELOOP ? "a link" : errno == ENOENT ? "missing" : std::strerror(errno);
        return kNoHandle;
    }
    if (!g_platform.fileStatus(file.get(), &info)) whyNot = std::strerror(errno);
    else if (!info.isFile) whyNot = "not a regular file";
    else if (info.links != 1) whyNot = std::to_string(info.links) + " names";
    else if (info.uid != owner) whyNot = "owned by user " + std::to_string(info.uid);
    else if ((info.mode & (S_IWGRP | S_IWOTH)) != 0) whyNot = "writable by others (mode " + OctalMode(info.mode) + ")";
    else if (info.size > largest) whyNot = "larger than " + std::to_string(largest / 1024) + " KiB";
    else return file.release();
    return kNoHandle;
}

// The text of a record of the quarantine, believed as OpenBelieved says;
// the file stays open in `file` for a lock.
bool ReadBelieved(platform::Folder* folder, const std::string& name, unsigned owner, OpenFile& file,
                  std::string& text, std::string& whyNot) {
    file.reset(OpenBelieved(folder, name, owner, kMaxRecordBytes, whyNot));
    if (!file.open()) return false;
    text.clear();
    char buffer[16384];
    for (;;) {
        const long got = g_platform.read(file.get(), buffer, sizeof buffer);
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
bool LockIfLeft(Handle file) {
    platform::FileStatus info;
    return g_platform.lockFile(file, false) && g_platform.fileStatus(file, &info) && info.links == 1;
}

// The carrier's path from the root, as a restore needs it whatever folder
// it is started in.
std::string FullPath(const platform::FileRef& carrier, const CarrierFacts& facts) {
    if (facts.folderPath == nullptr) return PathFromRoot(carrier.path);
    std::string path = *facts.folderPath;
    AppendName(path, carrier.name);
    return PathFromRoot(path);
}

// Splits a path from the root into its folder and its name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// Opens the folder `path` (from the root) one name at a time without
// following any link: no depth is too deep, and an original folder
// swapped for a link since cannot lead a restore away. Null, with the
// reason in `whyNot`, otherwise.
platform::Folder* OpenFolderOnPath(const std::string& path, std::string& whyNot) {
    platform::Folder* folder = g_platform.openFolder(nullptr, nullptr, "/");
    if (folder == nullptr) whyNot = std::string("the root cannot be opened: ") + std::strerror(errno);
    for (std::size_t start = 1; folder != nullptr && start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        platform::Folder* next = g_platform.openFolder(folder, name.c_str(), path.substr(0, end).c_str());
        if (next == nullptr) {
            const int error = errno;
            platform::FileStatus info;
            const bool link = g_platform.statusInFolder(folder, name.c_str(), &info) && info.isLink;
            if (error == ENOENT) whyNot = "its folder " + path + " is missing";
            else if (link) whyNot = "a link stands on the way to its folder " + path;
            else if (error == ENOTDIR) whyNot = path.substr(0, end) + " is not a folder";
            else if (error == 0) whyNot = path.substr(0, end) + " is a kernel file system";  // declined, not failed
            else whyNot = "its folder " + path + " cannot be opened: " + std::strerror(error);
        }
        g_platform.closeFolder(folder);
        folder = next;
    }
    return folder;
}

// True when `name` in `folder` is still the file `device`:`inode`.
bool Holds(platform::Folder* folder, const std::string& name, std::uint64_t device, std::uint64_t inode) {
    platform::FileStatus info;
    return g_platform.statusInFolder(folder, name.c_str(), &info) && info.isFile && DeviceOf(info) == device &&
           info.inode == inode;
}

// Creates `name`, a restore's partial file, locked; a file of that name no
// running restore holds is what a restore of the same item left when it
// was cut short before its mark was written, and goes first.
Handle CreatePartial(platform::Folder* folder, const std::string& name) {
    Handle file = g_platform.createFile(folder, name.c_str(), 0600);
    if (file == kNoHandle && errno == EEXIST) {
        platform::FileRef ref = FileIn(folder, name);
        const OpenFile left(g_platform.openForReading(ref));
        platform::FileStatus info;
        if (left.open() && g_platform.lockFile(left.get(), false) && g_platform.fileStatus(left.get(), &info) &&
            info.isFile && info.links == 1 && Holds(folder, name, DeviceOf(info), info.inode))
            g_platform.removeFile(folder, name.c_str());
        file = g_platform.createFile(folder, name.c_str(), 0600);
    }
    if (file != kNoHandle) g_platform.lockFile(file, true);  // a settling run leaves it alone while this restore runs
    return file;
}

// Gives a restored file what its record says it had, through the
// descriptor of the file just made. The owner goes first, as changing it
// drops set-id bits; then the mode, without its set-id bits where the
// owner could not be given: they would run the file as whoever restores
// it; then the attributes, ACLs among them, which refine the mode; the
// times last, as every change before moves them.
void GiveBack(Handle file, const QuarantineRecord& record, std::string& warnings) {
    const FileEvidence& evidence = record.evidence;
    std::uint32_t mode = evidence.mode;
    if (!g_platform.giveOwner(file, evidence.uid, evidence.gid)) {
        warnings += std::string("owner ") + std::to_string(evidence.uid) + ':' + std::to_string(evidence.gid) +
                    " (" + std::strerror(errno) + "); ";
        if ((mode & (S_ISUID | S_ISGID)) != 0) {
            warnings += "set-id bits of mode " + OctalMode(mode) + " (not given to another owner); ";
            mode &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
        }
    }
    if (!g_platform.giveMode(file, mode)) warnings += "mode " + OctalMode(mode) + "; ";
    for (const auto& [name, value] : evidence.attributes)
        if (!g_platform.giveAttribute(file, name.c_str(), value.data(), value.size()))
            warnings += "attribute " + name + " (" + std::strerror(errno) + "); ";
    for (const DigestedAttribute& attribute : record.digestedAttributes)
        warnings += "attribute " + attribute.name + " (kept only as its SHA-256); ";
    if (!g_platform.giveTimes(file, evidence.accessed, evidence.modified)) warnings += "times; ";
    if (!warnings.empty()) warnings.resize(warnings.size() - 2);
}

// The ids of the files of the quarantine `folder` (at `path`) that end
// with `suffix`, listed afresh from its start.
std::vector<std::string> IdsEndingWith(platform::Folder* folder, const std::string& path, const char* suffix) {
    std::vector<std::string> ids;
    const HeldFolder listing(g_platform.openFolder(folder, ".", path.c_str()));
    if (listing.get() == nullptr) return ids;
    const std::size_t length = std::strlen(suffix);
    platform::FolderEntry entry;
    while (g_platform.nextEntry(listing.get(), &entry)) {
        const std::string name = entry.name;
        if (name.size() < length || name.compare(name.size() - length, length, suffix) != 0) continue;
        const std::string id = name.substr(0, name.size() - length);
        if (IsItemId(id)) ids.push_back(id);
    }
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
    // Only the name's uniqueness rests on these; a taken name is tried again.
    unsigned char random[3] = {};
    g_platform.randomBytes(random, sizeof random);
    char id[64];
    std::snprintf(id, sizeof id, "%04d%02d%02dT%02d%02d%02d.%06uZ-%02x%02x%02x", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(now.nanoseconds / 1000),
                  random[0], random[1], random[2]);
    return id;
}

// A ".." steps back from wherever the link before it led, which only the
// system can tell: the path up to its last ".." is asked of it, and the
// rest, the names the walk joined, is kept as given. "." and doubled
// slashes go by name.
std::string PathFromRoot(const std::string& path) {
    std::size_t stepsBackEnd = 0;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) stepsBackEnd = end;
        start = end + 1;
    }
    char resolved[PATH_MAX];
    if (stepsBackEnd != 0 && g_platform.resolvePath(path.substr(0, stepsBackEnd).c_str(), resolved, sizeof resolved))
        return AbsolutePath((resolved + path.substr(stepsBackEnd)).c_str());
    return AbsolutePath(path.c_str());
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
    : m_path(path), m_folder(folder), m_identity(identity), m_owner(g_platform.effectiveUser()) {
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
}

Quarantine::~Quarantine() {
    g_platform.closeFolder(m_folder);
}

ScanVerdict Quarantine::Take(const platform::FileRef& carrier, const char* threatName, CarrierFacts& facts) const {
    if (!facts.evidence.taken || facts.evidence.sha256.empty()) {
        errno = ENODATA;  // nothing to check the copy against
        return ScanVerdict::RemoveFailed;
    }
    platform::FileRef judged = carrier;
    const OpenFile source(g_platform.openForReading(judged));
    platform::FileStatus info;
    if (!source.open()) return ScanVerdict::RemoveFailed;
    if (!g_platform.fileStatus(source.get(), &info) || !info.isFile || DeviceOf(info) != carrier.checked.device ||
        info.inode != carrier.checked.inode) {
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
        if (intent.open() || errno != EEXIST) break;
    }
    if (!intent.open() || !g_platform.flushFolder(m_folder)) {
        const KeptErrno kept;
        if (intent.open()) Forget(record.id, kIntentSuffix);
        return ScanVerdict::RemoveFailed;
    }
    // Our own file, whatever the carrier was: nothing the carrier's owner
    // keeps (another name, an open descriptor) reaches it.
    const OpenFile item(g_platform.createNameless(m_folder, 0400));
    bool done = item.open() && CopyHashing(source.get(), item.get(), record.itemSha256);
    if (done && record.itemSha256 != record.evidence.sha256) {
        errno = ENOENT;  // rewritten since it was judged: no longer the carrier found
        done = false;
    }
    done = done && g_platform.flushFile(item.get()) && g_platform.nameNameless(item.get(), m_folder, record.id.c_str());
    const OpenFile recordFile(done ? WriteNewFile(m_folder, record.id + kRecordSuffix, RecordJson(record)) : kNoHandle);
    done = done && recordFile.open() && g_platform.flushFolder(m_folder);
    // Only with the item and its record on disk does the scanned name go.
    done = done && g_platform.deleteFile(carrier);
    if (!done) {
        const KeptErrno kept;
        g_platform.removeFile(m_folder, (record.id + kRecordSuffix).c_str());
        g_platform.removeFile(m_folder, record.id.c_str());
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
    g_platform.removeFile(m_folder, (id + suffix).c_str());
    g_platform.flushFolder(m_folder);
}

namespace {

// Each mark with `suffix` that a run cut short: believed only as the
// program leaves its files, taken under its lock unless a running program
// holds it, and handed to `settle`, which settles it or says why its text
// cannot be used.
template <typename Settle>
void SettleMarks(platform::Folder* folder, const std::string& path, unsigned owner, const char* suffix,
                 const char* what, Settle settle) {
    for (const std::string& id : IdsEndingWith(folder, path, suffix)) {
        OpenFile file;
        std::string text, whyNot;
        const std::string name = EscapedName(path.c_str()) + id + suffix;
        if (!ReadBelieved(folder, id + suffix, owner, file, text, whyNot)) {
            if (whyNot != "missing") Say("fixtarnel: left '%s', the mark of %s: %s\n", name, what, whyNot);
            continue;
        }
        if (!LockIfLeft(file.get())) continue;  // under way, or settled by another run
        if (!settle(id, text, whyNot)) Say("fixtarnel: left '%s', the mark of %s: %s\n", name, what, whyNot);
    }
}

}  // namespace

void Quarantine::SettleUnfinished() const {
    SettleMarks(m_folder, m_path, m_owner, kIntentSuffix, "a move",
                [this](const std::string& id, const std::string& text, std::string& whyNot) {
                    QuarantineRecord record;
                    if (!ReadRecord(text, record, whyNot) || record.id != id) return false;
                    SettleMove(record);
                    return true;
                });
    SettleMarks(m_folder, m_path, m_owner, kRestoringSuffix, "a restore",
                [this](const std::string& id, const std::string& text, std::string& whyNot) {
                    RestoreMark mark;
                    if (!ReadRestoreMark(text, mark) || mark.id != id) {
                        whyNot = "it is not readable";
                        return false;
                    }
                    SettleRestore(mark);
                    return true;
                });
}

// A move cut short: the item is named only once whole, so either it is
// there and the move is finished now, or nothing was taken.
void Quarantine::SettleMove(const QuarantineRecord& intended) const {
    const std::string& id = intended.id;
    const std::string path = EscapedName(intended.originalPath.c_str());
    platform::FileStatus info;
    if (!g_platform.statusInFolder(m_folder, id.c_str(), &info)) {
        std::string folderPath, name, whyNot;
        SplitPath(intended.originalPath, folderPath, name);
        const HeldFolder folder(OpenFolderOnPath(folderPath, whyNot));
        const bool inPlace = folder.get() != nullptr && Holds(folder.get(), name, DeviceOf(intended.evidence),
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
    if (!g_platform.statusInFolder(m_folder, (id + kRecordSuffix).c_str(), &info)) {
        QuarantineRecord record = intended;
        const OpenFile item(OpenBelieved(m_folder, id, m_owner, record.evidence.size, whyNot));
        if (item.open() && (!CopyHashing(item.get(), kNoHandle, record.itemSha256) ||
                                record.itemSha256 != record.evidence.sha256))
            whyNot = "its bytes do not match the carrier's";
        const OpenFile recordFile(whyNot.empty() ? WriteNewFile(m_folder, id + kRecordSuffix, RecordJson(record))
                                                 : kNoHandle);
        if (!recordFile.open() || !g_platform.flushFolder(m_folder)) {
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
    const HeldFolder folder(OpenFolderOnPath(folderPath, whyNot));
    if (folder.get() != nullptr && Holds(folder.get(), name, DeviceOf(intended.evidence), intended.evidence.inode))
        g_platform.removeFile(folder.get(), name.c_str());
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
    const HeldFolder folder(OpenFolderOnPath(mark.folder, whyNot));
    const std::string path = (mark.folder == "/" ? "" : mark.folder) + "/" + mark.name;
    if (folder.get() != nullptr && Holds(folder.get(), mark.name, mark.device, mark.inode)) {
        QuarantineRecord record;
        OpenFile file;
        std::string text;
        const bool known = ReadBelieved(m_folder, mark.id + kRecordSuffix, m_owner, file, text, whyNot) &&
                           ReadRecord(text, record, whyNot);
        g_platform.removeFile(m_folder, mark.id.c_str());
        g_platform.removeFile(m_folder, (mark.id + kRecordSuffix).c_str());
        Say("fixtarnel: finished the restore of %s to '%s', cut short by a run that stopped\n", mark.id,
            EscapedName(path.c_str()));
        Forget(mark.id, kRestoringSuffix);
        if (known) Journal("restored", record);
        return;
    }
    if (folder.get() != nullptr && !mark.partial.empty() &&
        Holds(folder.get(), mark.partial, mark.device, mark.inode)) {
        platform::FileRef ref = FileIn(folder.get(), mark.partial);
        const OpenFile partial(g_platform.openForReading(ref));
        if (partial.open() && g_platform.lockFile(partial.get(), false) &&
            Holds(folder.get(), mark.partial, mark.device, mark.inode) &&
            g_platform.removeFile(folder.get(), mark.partial.c_str()))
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
    for (const std::string& id : IdsEndingWith(m_folder, m_path, "")) ids.insert(id);
    for (const std::string& id : IdsEndingWith(m_folder, m_path, kRecordSuffix)) ids.insert(id);
    std::set<std::string> intents;
    for (const std::string& id : IdsEndingWith(m_folder, m_path, kIntentSuffix)) intents.insert(id);
    std::vector<QuarantineItem> list;
    for (const std::string& id : ids) {  // sorted by id, which sorts by time
        QuarantineItem item;
        item.id = id;
        std::string why;
        const OpenFile itemFile(OpenBelieved(m_folder, id, m_owner, UINT64_MAX, why));
        if (!itemFile.open()) {
            if (why == "missing" && intents.count(id) != 0) continue;  // a move settled by the next run
            item.suspect = true;
            item.whyNoRecord = "suspect: its item: " + why;
            list.push_back(std::move(item));
            continue;
        }
        OpenFile recordFile;
        std::string text;
        if (!ReadBelieved(m_folder, id + kRecordSuffix, m_owner, recordFile, text, why)) {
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
    const OpenFile item(OpenBelieved(m_folder, record.id, m_owner, UINT64_MAX, why));
    if (!item.open()) {
        whyNot = "the item cannot be believed: " + why;
        return false;
    }
    platform::FileStatus itemInfo;
    std::string sha256;
    if (!g_platform.fileStatus(item.get(), &itemInfo) || itemInfo.size != record.evidence.size) {
        whyNot = "the item's size no longer matches its record";
        return false;
    }
    if (!CopyHashing(item.get(), kNoHandle, sha256)) {
        whyNot = std::string("the item cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (sha256 != record.evidence.sha256) {
        whyNot = "the item's bytes no longer match its record (SHA-256 " + sha256 + ")";
        return false;
    }
    std::string folderPath, name;
    SplitPath(destination, folderPath, name);
    const HeldFolder folder(OpenFolderOnPath(folderPath, whyNot));
    if (folder.get() == nullptr) return false;
    platform::FileStatus taken;
    if (g_platform.statusInFolder(folder.get(), name.c_str(), &taken)) {
        whyNot = "a file already has its name " + destination;
        return false;
    }

    // A new file, made here and nameless while it is written where the
    // file system allows; nothing anyone else holds becomes it.
    RestoreMark mark;
    mark.id = record.id;
    mark.folder = folderPath;
    mark.name = name;
    OpenFile made(g_platform.createNameless(folder.get(), 0600));
    if (!made.open() && (errno == EOPNOTSUPP || errno == EISDIR)) {
        mark.partial = kPartialPrefix + record.id;
        made.reset(CreatePartial(folder.get(), mark.partial));
    }
    platform::FileStatus madeInfo;
    if (!made.open() || !g_platform.fileStatus(made.get(), &madeInfo)) {
        whyNot = std::string("it cannot be made in its folder: ") + std::strerror(errno);
        return false;
    }
    mark.device = DeviceOf(madeInfo);
    mark.inode = madeInfo.inode;
    // Its mark goes first, so that a run cut short is settled by the next.
    const OpenFile marked(WriteNewFile(m_folder, record.id + kRestoringSuffix, RestoreMarkJson(mark)));
    bool restored = marked.open() && g_platform.flushFolder(m_folder);
    if (!restored) whyNot = errno == EEXIST ? "another restore of it is under way"
                                            : std::string("its restore cannot be marked: ") + std::strerror(errno);
    std::string copied;
    if (restored && (!CopyHashing(item.get(), made.get(), copied) || copied != record.evidence.sha256)) {
        whyNot = std::string("it cannot be written back: ") + std::strerror(errno);
        restored = false;
    }
    if (restored) GiveBack(made.get(), record, warnings);
    if (restored && !g_platform.flushFile(made.get())) {
        whyNot = std::string("it cannot be written back: ") + std::strerror(errno);
        restored = false;
    }
    if (restored) {
        restored = mark.partial.empty()
                       ? g_platform.nameNameless(made.get(), folder.get(), name.c_str())
                       : g_platform.renameWithoutReplacing(folder.get(), mark.partial.c_str(), name.c_str());
        if (!restored) whyNot = errno == EEXIST ? "a file already has its name " + destination
                                                : std::string("it cannot be named: ") + std::strerror(errno);
    }
    if (!restored) {
        if (!mark.partial.empty()) g_platform.removeFile(folder.get(), mark.partial.c_str());
        if (marked.open()) Forget(record.id, kRestoringSuffix);
        return false;
    }
    g_platform.flushFolder(folder.get());
    g_platform.removeFile(m_folder, record.id.c_str());
    g_platform.removeFile(m_folder, (record.id + kRecordSuffix).c_str());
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
    record.evidence.gid = g_platform.effectiveGroup();
    record.evidence.mode = 0400;
    record.evidence.modified = record.taken;
    record.evidence.accessed = record.taken;
    // As a carrier's item: a file of our own, on the disk before its name,
    // and its record after it.
    const OpenFile item(g_platform.createNameless(m_folder, 0400));
    bool named = false;
    if (item.open() && g_platform.writeWhole(item.get(), message.data(), message.size()) &&
        g_platform.flushFile(item.get())) {
        for (int attempt = 0; !named && attempt < kMaxAttempts; ++attempt) {
            record.id = NewItemId();
            named = g_platform.nameNameless(item.get(), m_folder, record.id.c_str());
            if (!named && errno != EEXIST) break;
        }
    }
    const OpenFile recordFile(named ? WriteNewFile(m_folder, record.id + kRecordSuffix, RecordJson(record))
                                    : kNoHandle);
    if (!recordFile.open() || !g_platform.flushFolder(m_folder)) {
        const KeptErrno kept;
        if (recordFile.open()) g_platform.removeFile(m_folder, (record.id + kRecordSuffix).c_str());
        if (named) g_platform.removeFile(m_folder, record.id.c_str());
        return false;
    }
    Journal("quarantined", record);
    id = record.id;
    return true;
}
