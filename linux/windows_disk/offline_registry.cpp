#include "linux/windows_disk/offline_registry.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

using platform::g_platform;
using platform::Handle;
using platform::kNoHandle;

namespace {

// The machine-wide Run keys, below the root of the SOFTWARE hive. A
// 32-bit program on 64-bit Windows, the worm as well as the Windows
// program that removes its value, reaches the first one as the second.
constexpr const char* kRunKeys[] = {
    "Microsoft\\Windows\\CurrentVersion\\Run",
    "WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
};
constexpr char kValueName[] = "update";

// hivex writes a value's data as one cell; Windows reads data longer than
// this from a list of cells, so a longer value cannot be written back.
constexpr std::size_t kLargestSingleCell = 16344;
// Enough for any real collision; past it something is wrong with the folder.
constexpr int kMaxAttempts = 10000;
// hivex reads the largest hives there are in a few seconds.
constexpr int kTrialMilliseconds = 60000;

struct FreeWithFree {
    void operator()(void* memory) const { std::free(memory); }
};
// What hivex hands over for the caller to free.
template <typename T>
using HivexOwned = std::unique_ptr<T, FreeWithFree>;

// Windows matches names without regard to case; only ASCII is folded, as
// every name looked for here is ASCII.
bool SameInAnyCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(*a) != lower(*b)) return false;
    }
    return *a == *b;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A kernel file system such as /proc is not entered, and says nothing.
std::string WhyNoFolder() {
    return errno != 0 ? std::strerror(errno) : "cannot be entered";
}

// Why what stands at `path` is not the file or folder looked for; links
// are never followed on the disk, as a link could lead off it.
std::string WhyNotThere(const std::string& path, platform::EntryKind wanted) {
    platform::PathFacts facts;
    if (!g_platform.describePath(path.c_str(), false, &facts)) return path + ": " + std::strerror(errno);
    const char* what = facts.isLink     ? "a symbolic link, which is not followed"
                       : facts.isFolder ? "a folder"
                       : facts.isFifo   ? "a FIFO"
                       : facts.isFile   ? "a regular file"
                                        : "a device or socket";
    return path + " is " + what + ", not " + (wanted == platform::EntryKind::File ? "a regular file" : "a folder");
}

// Where a file of the disk was found: the open folder holding it, its name
// as the disk spells it, and the path of that folder.
struct DiskFile {
    platform::Folder* folder = nullptr;
    std::string name;
    std::string folderPath;
};

// Finds `wanted` in `folder` in any case: a disk mounted here keeps the
// case Windows gave each name, and any case names the same file there.
// Two such names cannot be told apart; `whyNot` then says so.
bool FindInAnyCase(platform::Folder* folder, const std::string& folderPath, const char* wanted,
                   platform::EntryKind kind, std::string& name, std::string& whyNot) {
    bool found = false;
    std::string otherKind;  // the name taken by something else, for a precise refusal
    platform::FolderEntry entry;
    while (g_platform.nextEntry(folder, &entry)) {
        if (!SameInAnyCase(entry.name, wanted)) continue;
        if (entry.kind != kind) {
            otherKind = entry.name;
            continue;
        }
        if (found) {
            whyNot = "both '" + name + "' and '" + entry.name + "' are in '" + folderPath +
                     "', and which one Windows uses cannot be told";
            return false;
        }
        name = entry.name;
        found = true;
    }
    if (!found && !otherKind.empty()) whyNot = WhyNotThere(Join(folderPath, otherKind), kind);
    return found;
}

// Follows `names` down from `root`, each in any case, the last one a file.
// False when one of them is missing (`whyNot` left empty) or cannot be
// told or entered (`whyNot` says why).
bool FindOnDisk(const char* root, std::initializer_list<const char*> names, DiskFile& found, std::string& whyNot) {
    errno = 0;
    platform::Folder* folder = g_platform.openFolder(nullptr, root, root);
    if (folder == nullptr) {
        whyNot = WhyNoFolder();
        return false;
    }
    std::string path = root;
    std::size_t left = names.size();
    for (const char* wanted : names) {
        const platform::EntryKind kind = --left == 0 ? platform::EntryKind::File : platform::EntryKind::Folder;
        std::string name;
        if (!FindInAnyCase(folder, path, wanted, kind, name, whyNot)) {
            g_platform.closeFolder(folder);
            return false;
        }
        if (left == 0) {
            found = {folder, name, path};
            return true;
        }
        path = Join(path, name);
        errno = 0;
        platform::Folder* inner = g_platform.openFolder(folder, name.c_str(), path.c_str());
        g_platform.closeFolder(folder);
        if (inner == nullptr) {
            whyNot = path + ": " + WhyNoFolder();
            return false;
        }
        folder = inner;
    }
    return false;
}

bool IsValueName(hive_h* hive, hive_value_h value, const char* name, bool& same) {
    errno = 0;
    const HivexOwned<char> key(hivex_value_key(hive, value));
    if (key == nullptr) return false;
    // A name with a NUL inside is longer than the text hivex returns.
    same = SameInAnyCase(key.get(), name) && hivex_value_key_len(hive, value) == std::strlen(name);
    return true;
}

// The key at `path` below the root, or 0 when it is missing; false when
// the hive is damaged on the way.
bool FindKey(hive_h* hive, const char* path, hive_node_h& key) {
    key = hivex_root(hive);
    for (const char* start = path; key != 0 && *start != '\0';) {
        const char* end = std::strchr(start, '\\');
        const std::string name = end != nullptr ? std::string(start, end) : std::string(start);
        errno = 0;  // hivex sets it for a damaged hive, not for a missing key
        key = hivex_node_get_child(hive, key, name.c_str());
        if (key == 0 && errno != 0) return false;
        start = end != nullptr ? end + 1 : start + name.size();
    }
    return true;
}

bool HoldsValue(hive_h* hive, hive_node_h key, const char* name, bool& holds) {
    const HivexOwned<hive_value_h> values(hivex_node_values(hive, key));
    if (values == nullptr) return false;
    holds = false;
    for (const hive_value_h* value = values.get(); *value != 0; ++value) {
        bool same;
        if (!IsValueName(hive, *value, name, same)) return false;
        holds = holds || same;
    }
    return true;
}

std::uint32_t Little32(const unsigned char* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// What the base block says that hivex does not tell.
struct BaseBlock {
    // hivex reads only the bins it finds in the file, so a hive cut short
    // at the end of a bin would pass, and be written back with the lost
    // bins as zeroes.
    std::uint64_t declaredSize = 0;
    // Its two sequence numbers differ while Windows has changes to it
    // waiting in its transaction logs, which hivex neither reads nor keeps.
    bool pendingInLogs = false;
};

bool ReadBaseBlock(Handle file, BaseBlock& base) {
    unsigned char head[0x2c];
    if (!g_platform.seekToStart(file) || g_platform.read(file, head, sizeof head) != sizeof head) return false;
    base.pendingInLogs = Little32(head + 4) != Little32(head + 8);
    base.declaredSize = 0x1000 + std::uint64_t{Little32(head + 0x28)};
    return true;
}

// What the child hands back besides the new hive, in one write through a
// pipe (shorter than PIPE_BUF, so never in pieces).
struct ChildReport {
    char whyNot[1024];  // why the hive could not be read; empty when it was
    bool holds[std::size(kRunKeys)];  // which Run keys hold the value
    char refusal[1024];  // why no hive without the value was made
    bool written;        // the new hive is in the memfd given
};
static_assert(sizeof(ChildReport) <= PIPE_BUF);

// hivex converts names with iconv, which loads its tables and modules
// from the file system on first use: loaded here, and kept, so that the
// child has them without the file system.
void LoadNameConversions() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    for (const auto& [to, from] : {std::pair{"UTF-8", "UTF-16LE"}, std::pair{"UTF-16LE", "UTF-8"},
                                   std::pair{"UTF-8", "LATIN1"}, std::pair{"LATIN1", "UTF-8"}})
        iconv_open(to, from);
}

template <std::size_t N>
void CopyText(char (&to)[N], const std::string& text) {
    std::snprintf(to, N, "%s", text.c_str());
}

struct ValueCopy {
    HivexOwned<char> name;
    HivexOwned<char> data;
    hive_type type;
    std::size_t length;
};

}  // namespace

std::unique_ptr<OfflineRegistry> OfflineRegistry::Open(const char* diskRoot, bool dryRun, std::string& whyNot) {
    DiskFile hive;
    if (FindOnDisk(diskRoot, {"Windows", "System32", "config", "SOFTWARE"}, hive, whyNot)) {
        std::unique_ptr<OfflineRegistry> registry(new OfflineRegistry(hive.folder, hive.folderPath, hive.name));
        return registry->ReadOnce(whyNot) && registry->RunChild(dryRun, whyNot) ? std::move(registry) : nullptr;
    }
    if (!whyNot.empty()) return nullptr;
    DiskFile registry9x;
    if (FindOnDisk(diskRoot, {"Windows", "SYSTEM.DAT"}, registry9x, whyNot)) {
        g_platform.closeFolder(registry9x.folder);
        whyNot = "a Windows 9x disk (" + Join(registry9x.folderPath, registry9x.name) +
                 "): its registry format is not supported offline";
    } else if (whyNot.empty()) {
        whyNot = "no registry hive at Windows/System32/config/SOFTWARE (names in any case)";
    }
    return nullptr;
}

OfflineRegistry::OfflineRegistry(platform::Folder* folder, std::string folderPath, std::string hiveName)
    : m_folder(folder),
      m_folderPath(std::move(folderPath)),
      m_hiveName(std::move(hiveName)),
      m_hivePath(Join(m_folderPath, m_hiveName)) {}

OfflineRegistry::~OfflineRegistry() {
    for (const Handle file : {m_file, m_sealed, m_newHive})
        if (file != kNoHandle) g_platform.close(file);
    g_platform.closeFolder(m_folder);
}

// The hive is opened once, without following a link, and its bytes go
// into a sealed memfd: what the child parses and what the backup keeps is
// what was read, whatever happens to the file on the disk afterwards.
bool OfflineRegistry::ReadOnce(std::string& whyNot) {
    platform::FileRef file;
    file.path = m_hivePath.c_str();
    file.folder = m_folder;
    file.name = m_hiveName.c_str();
    m_file = g_platform.openForReading(file);
    std::uint32_t size = 0;
    if (m_file == kNoHandle || !g_platform.querySize(m_file, &size, &m_identity)) {
        whyNot = m_hivePath + ": " + std::strerror(errno);
        return false;
    }
    m_sealed = g_platform.sealedCopy(m_file, m_hiveName.c_str());
    if (m_sealed == kNoHandle) {
        whyNot = m_hivePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// One damaged byte can make hivex fail an assertion. The child gets the
// sealed copy and a memfd for the new hive, and nothing else.
bool OfflineRegistry::RunChild(bool dryRun, std::string& whyNot) {
    static bool landlockMissingSaid = false;
    if (!landlockMissingSaid && !g_platform.hasLandlock()) {
        std::fputs("fixtarnel: this kernel has no Landlock: hivex runs in a child confined without it\n", stderr);
        landlockMissingSaid = true;
    }
    LoadNameConversions();
    const Handle fresh = g_platform.createMemoryFile((m_hiveName + ".new").c_str());
    struct Task {
        OfflineRegistry* registry;
        bool dryRun;
        Handle newHive;
    } task = {this, dryRun, fresh};
    const Handle kept[] = {m_sealed, fresh};
    platform::WorkerConfinement confinement;
    confinement.calls = platform::WorkerConfinement::Calls::ParseHandedFiles;
    confinement.kept = kept;
    confinement.keptCount = std::size(kept);
    confinement.endsWithCaller = true;
    const auto work = [](void* context, Handle channel) {
        const Task& task = *static_cast<const Task*>(context);
        task.registry->WorkInChild(task.dryRun, channel, task.newHive);
    };
    const auto unconfined = [](void*, Handle channel, int error) {
        ChildReport result = {};
        CopyText(result.whyNot, std::string("cannot confine hivex's child: ") + std::strerror(error));
        g_platform.writeFromWorker(channel, &result, sizeof result);
    };
    Handle report = kNoHandle;
    platform::Worker* const child =
        fresh == kNoHandle ? nullptr : g_platform.startConfinedWorker(confinement, work, unconfined, &task, &report);
    if (child == nullptr) {
        whyNot = std::string("cannot start hivex's child: ") + std::strerror(errno);
        if (fresh != kNoHandle) g_platform.close(fresh);
        return false;
    }
    const bool hung = !g_platform.waitForWorker(child, kTrialMilliseconds);
    const platform::WorkerEnd end = g_platform.endWorker(child, hung);
    ChildReport result;
    const bool reported = g_platform.read(report, &result, sizeof result) == static_cast<long>(sizeof result);
    g_platform.close(report);
    if (hung) {
        whyNot = m_hivePath + ": a damaged registry hive: hivex did not finish with it within " +
                 std::to_string(kTrialMilliseconds / 1000) + " s";
    } else if (end.signal != 0 || end.status != 0 || !reported) {
        whyNot = m_hivePath + ": a damaged registry hive: hivex " +
                 (end.signal != 0 ? std::string("crashed on it (") + strsignal(end.signal) + ")"
                                  : "gave up on it (status " + std::to_string(end.status) + ")");
    } else {
        result.whyNot[sizeof result.whyNot - 1] = result.refusal[sizeof result.refusal - 1] = '\0';
        whyNot = result.whyNot;
    }
    if (!whyNot.empty()) {
        g_platform.close(fresh);
        return false;
    }
    for (std::size_t key = 0; key < std::size(kRunKeys); ++key)
        if (result.holds[key])
            m_valueNames.push_back(std::string("HKLM\\SOFTWARE\\") + kRunKeys[key] + "\\" + kValueName);
    m_refusal = result.refusal;
    if (result.written) m_newHive = fresh;
    else g_platform.close(fresh);
    return true;
}

// All of hivex's work, in the confined child, before the first byte of
// the hive is parsed. Its failures go back in the report; a crash or a
// hang is its exit.
void OfflineRegistry::WorkInChild(bool dryRun, Handle report, Handle newHive) {
    ChildReport result = {};
    std::string whyNot;
    if (!Read(whyNot)) {
        CopyText(result.whyNot, whyNot);
    } else if (!dryRun && !m_keysWithValue.empty()) {
        char path[64];
        if (!DeleteInMemory()) CopyText(result.refusal, m_whyNotRemoved);
        else if (!g_platform.pathToOpenFile(newHive, path, sizeof path) || hivex_commit(m_hive, path, 0) != 0)
            CopyText(result.refusal, std::strerror(errno));
        else result.written = true;
    }
    static_assert(std::size(kRunKeys) == sizeof m_holds / sizeof m_holds[0]);
    for (std::size_t key = 0; key < std::size(kRunKeys); ++key) result.holds[key] = m_holds[key];
    g_platform.writeFromWorker(report, &result, sizeof result);
}

bool OfflineRegistry::Read(std::string& whyNot) {
    std::uint32_t size = 0;
    platform::FileIdentity ignored;
    char path[64];
    if (!g_platform.querySize(m_sealed, &size, &ignored) || !g_platform.pathToOpenFile(m_sealed, path, sizeof path)) {
        whyNot = m_hivePath + ": " + std::strerror(errno);
        return false;
    }
    // Read for writing, so that the hive is in memory once and whole.
    m_hive = hivex_open(path, HIVEX_OPEN_WRITE);
    if (m_hive == nullptr) {
        const bool memory = errno == ENOMEM || errno == EIO;
        whyNot = m_hivePath + ": " + (memory ? std::strerror(errno) : "not a valid registry hive");
        return false;
    }
    BaseBlock base;
    if (!ReadBaseBlock(m_sealed, base)) {
        whyNot = m_hivePath + ": " + std::strerror(errno);
        return false;
    }
    if (size < base.declaredSize) {
        whyNot = m_hivePath + ": not a valid registry hive: cut short at " + std::to_string(size) + " of " +
                 std::to_string(base.declaredSize) + " bytes";
        return false;
    }
    m_pendingInLogs = base.pendingInLogs;
    for (std::size_t index = 0; index < std::size(kRunKeys); ++index) {
        hive_node_h key;
        bool holds = false;
        if (!FindKey(m_hive, kRunKeys[index], key) || (key != 0 && !HoldsValue(m_hive, key, kValueName, holds))) {
            whyNot = m_hivePath + ": a damaged registry hive (" + std::strerror(errno) + ")";
            return false;
        }
        m_holds[index] = holds;
        if (holds) m_keysWithValue.push_back(key);
    }
    return true;
}

std::vector<RegistryOutcome> OfflineRegistry::RemoveStartupValue(bool dryRun) {
    ScanVerdict verdict = ScanVerdict::Found;
    if (!dryRun && !m_valueNames.empty()) {
        const bool written = m_refusal.empty() ? WriteBeside() : Refuse(m_refusal);
        verdict = written ? ScanVerdict::Deleted : ScanVerdict::RemoveFailed;
    }
    std::vector<RegistryOutcome> outcomes;
    for (const std::string& name : m_valueNames)
        outcomes.push_back({name.c_str(), verdict, verdict == ScanVerdict::Deleted ? m_backupPath.c_str() : nullptr});
    return outcomes;
}

bool OfflineRegistry::Refuse(const std::string& why) {
    m_whyNotRemoved = why;
    return false;
}

// hivex deletes no single value: each key gets every other value back,
// with its name, type and bytes.
bool OfflineRegistry::DeleteInMemory() {
    // Written now, the hive would look finished, and Windows would drop the
    // changes its logs hold.
    if (m_pendingInLogs)
        return Refuse("Windows left changes to it in its transaction logs, which writing it now would lose: "
                      "start Windows and shut it down normally first");
    for (const hive_node_h key : m_keysWithValue) {
        const HivexOwned<hive_value_h> values(hivex_node_values(m_hive, key));
        if (values == nullptr) return Refuse(std::strerror(errno));
        std::vector<ValueCopy> kept;
        for (const hive_value_h* value = values.get(); *value != 0; ++value) {
            bool same;
            if (!IsValueName(m_hive, *value, kValueName, same)) return Refuse(std::strerror(errno));
            if (same) continue;
            ValueCopy copy;
            copy.name.reset(hivex_value_key(m_hive, *value));
            copy.data.reset(hivex_value_value(m_hive, *value, &copy.type, &copy.length));
            if (copy.name == nullptr || copy.data == nullptr) return Refuse(std::strerror(errno));
            if (hivex_value_key_len(m_hive, *value) != std::strlen(copy.name.get()))
                return Refuse("the name of the value '" + std::string(copy.name.get()) + "' beside it holds a NUL");
            if (copy.length > kLargestSingleCell)
                return Refuse("the value '" + std::string(copy.name.get()) + "' beside it is too long to write back");
            kept.push_back(std::move(copy));
        }
        std::vector<hive_set_value> set;
        for (const ValueCopy& copy : kept) set.push_back({copy.name.get(), copy.type, copy.length, copy.data.get()});
        if (hivex_node_set_values(m_hive, key, set.size(), set.data(), 0) != 0)
            return Refuse(std::strerror(errno));
    }
    return true;
}

// The first of `base`, base.1, base.2, ... that is free, created like the
// hive; nothing is ever replaced.
Handle OfflineRegistry::CreateBeside(const std::string& base, std::string& name) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        name = attempt == 0 ? base : base + "." + std::to_string(attempt);
        const Handle file = g_platform.createFileLike(m_folder, name.c_str(), m_file);
        if (file != kNoHandle || errno != EEXIST) return file;
    }
    return kNoHandle;
}

// The backup is whole and durable before the new hive is written, and the
// new hive is whole and durable before it takes the old one's name: a
// crash at any point leaves the old hive or the new one, never a part. On
// failure the files made for the change go again. The backup holds the
// bytes read, and the new hive replaces only the file that was read.
bool OfflineRegistry::WriteBeside() {
    std::string backupName;
    const Handle backup = CreateBeside(m_hiveName + ".fixtarnel-backup", backupName);
    if (backup == kNoHandle) return Refuse(std::strerror(errno));
    bool done = g_platform.copyContent(m_sealed, backup) && g_platform.flushFile(backup);
    g_platform.close(backup);

    std::string newName;
    Handle fresh = kNoHandle;
    if (done) {
        fresh = CreateBeside(m_hiveName + ".fixtarnel-new", newName);
        done = fresh != kNoHandle && g_platform.copyContent(m_newHive, fresh) && g_platform.flushFile(fresh);
        if (fresh != kNoHandle) g_platform.close(fresh);
    }
    std::string why = done ? "" : std::strerror(errno);
    if (done && !StillTheHiveRead()) {
        done = false;
        why = "another file took its name after it was read: the folder is being tampered with";
    }
    if (done && !g_platform.replaceFile(m_folder, newName.c_str(), m_hiveName.c_str())) {
        done = false;
        why = std::strerror(errno);
    }
    if (done) {
        m_backupPath = Join(m_folderPath, backupName);
        return true;
    }
    Refuse(why);
    if (fresh != kNoHandle) g_platform.removeFile(m_folder, newName.c_str());
    g_platform.removeFile(m_folder, backupName.c_str());
    return false;
}

bool OfflineRegistry::StillTheHiveRead() {
    platform::FileRef file;
    file.path = m_hivePath.c_str();
    file.folder = m_folder;
    file.name = m_hiveName.c_str();
    const Handle now = g_platform.openForReading(file);
    std::uint32_t size = 0;
    platform::FileIdentity identity;
    const bool same = now != kNoHandle && g_platform.querySize(now, &size, &identity) &&
                      identity.device == m_identity.device && identity.inode == m_identity.inode;
    if (now != kNoHandle) g_platform.close(now);
    return same;
}
