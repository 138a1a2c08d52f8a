// Taking a carrier into a real quarantine folder, and giving it back,
// while the system fails one step of it, as a full disk, a failing disk or
// a file system without owners would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "fake_system.h"
#include "linux/quarantine/quarantine.h"
#include "linux/quarantine/quarantine_commands.h"

using platform::g_platform;

namespace {

// Which call fails, counted from when the faults are put in place: the
// Nth nameless file made (or, with `unsupported`, the Nth cannot be
// nameless, as on a file system without O_TMPFILE), the naming of a file whose name ends with
// `naming` ("-" for an item), the Nth flush of a file or of a folder, the
// Nth write (after half of its bytes, as a disk fills), or every giving of
// an owner. `error` is what the failing call leaves in errno.
struct Faults {
    int creation = 0;
    int unsupported = 0;
    const char* naming = nullptr;
    int fileFlush = 0;
    int folderFlush = 0;
    int write = 0;
    bool owner = false;
    int error = ENOSPC;
};

Faults g_faults;
int g_creations, g_fileFlushes, g_folderFlushes, g_writes;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <typename Result>
Result Fail(Result result) {
    errno = g_faults.error;
    return result;
}

// Puts `faults` behind the seam until `seam` restores it.
void Inject(const Faults& faults) {
    g_faults = faults;
    g_creations = g_fileFlushes = g_folderFlushes = g_writes = 0;
    g_platform.createNameless = [](platform::Folder* folder, unsigned mode) {
        ++g_creations;
        if (g_creations == g_faults.creation) return Fail(platform::kNoHandle);
        if (g_creations == g_faults.unsupported) {
            errno = EOPNOTSUPP;
            return platform::kNoHandle;
        }
        return platform::DefaultCalls().createNameless(folder, mode);
    };
    g_platform.nameNameless = [](platform::Handle file, platform::Folder* folder, const char* name) {
        const char* naming = g_faults.naming;
        if (naming != nullptr && (std::string(naming) == "-" ? IsItemId(name) : EndsWith(name, naming)))
            return Fail(false);
        return platform::DefaultCalls().nameNameless(file, folder, name);
    };
    g_platform.flushFile = [](platform::Handle file) {
        if (++g_fileFlushes == g_faults.fileFlush) return Fail(false);
        return platform::DefaultCalls().flushFile(file);
    };
    g_platform.flushFolder = [](platform::Folder* folder) {
        if (++g_folderFlushes == g_faults.folderFlush) return Fail(false);
        return platform::DefaultCalls().flushFolder(folder);
    };
    g_platform.writeWhole = [](platform::Handle file, const void* bytes, std::size_t size) {
        if (++g_writes != g_faults.write) return platform::DefaultCalls().writeWhole(file, bytes, size);
        platform::DefaultCalls().writeWhole(file, bytes, size / 2);
        return Fail(false);
    };
    g_platform.giveOwner = [](platform::Handle file, std::uint32_t uid, std::uint32_t gid) {
        if (g_faults.owner) return Fail(false);
        return platform::DefaultCalls().giveOwner(file, uid, gid);
    };
}

std::set<std::string> Listing(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

std::string Content(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A forged carrier at TEMP/tree/c.exe with `mode`, judged and its evidence
// taken, as a scan hands it to the quarantine TEMP/q.
struct Carrier {
    explicit Carrier(const TempFolder& temp, mode_t mode = 0644) : bytes(ForgedContent(12288, "MZ", 0xd3f3cd54)) {
        const std::string tree = temp.path() + "/tree";
        EXPECT_EQ(mkdir(tree.c_str(), 0755), 0);
        path = temp.Write("tree/c.exe", bytes);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        const char* whyNot = nullptr;
        quarantine = Quarantine::Open((temp.path() + "/q").c_str(), &whyNot);
        EXPECT_NE(quarantine, nullptr) << whyNot;
        ref.path = path.c_str();
        struct stat info;
        EXPECT_EQ(stat(path.c_str(), &info), 0);
        ref.checked = {info.st_dev, info.st_ino};
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_TRUE(TakeEvidence(fd, bytes.data(), bytes.size(), facts.evidence));
        close(fd);
    }
    std::string Text() const { return std::string(bytes.begin(), bytes.end()); }

    std::vector<unsigned char> bytes;
    std::string path;
    std::unique_ptr<Quarantine> quarantine;
    platform::FileRef ref;
    CarrierFacts facts;
};

}  // namespace

// Whatever step fails, the carrier stays whole in its place, the failure
// keeps its errno for the report, and the quarantine holds nothing of the
// move: no item, no record, no mark.
TEST(QuarantineTake, AFailedStepLeavesTheCarrierInPlaceAndNothingOfTheMove) {
    const struct {
        const char* step;
        Faults faults;
    } cases[] = {
        {"making the mark of the move", {.creation = 1}},
        {"making the item", {.creation = 2}},
        {"making the record", {.creation = 3}},
        {"naming the mark", {.naming = ".intent"}},
        {"naming the item", {.naming = "-"}},
        {"naming the record", {.naming = ".json"}},
        {"the disk filling while the item is copied", {.write = 2}},
        {"the disk filling while the record is written", {.write = 3}},
        {"flushing the item", {.fileFlush = 2, .error = EIO}},
        {"flushing the record", {.fileFlush = 3, .error = EIO}},
        {"flushing the mark's name", {.folderFlush = 1, .error = EIO}},
        {"flushing the record's name", {.folderFlush = 2, .error = EIO}},
        {"nothing", {}},
    };
    for (const auto& [step, faults] : cases) {
        SCOPED_TRACE(step);
        const TempFolder temp;
        Carrier carrier(temp);
        ASSERT_NE(carrier.quarantine, nullptr);

        const SeamGuard seam;
        Inject(faults);
        errno = 0;
        const ScanVerdict verdict = carrier.quarantine->Take(carrier.ref, "infected Win32.Tarnel.A@mm", carrier.facts);
        const int error = errno;
        const std::set<std::string> left = Listing(temp.path() + "/q");
        if (std::string(step) == "nothing") {
            const std::string& id = carrier.facts.quarantineId;
            EXPECT_EQ(verdict, ScanVerdict::Moved);
            EXPECT_FALSE(std::filesystem::exists(carrier.path));
            EXPECT_EQ(left, (std::set<std::string>{id, id + ".json", "journal.jsonl"}));
            EXPECT_EQ(Content(temp.path() + "/q/" + id), carrier.Text());
            continue;
        }
        EXPECT_EQ(verdict, ScanVerdict::RemoveFailed);
        EXPECT_EQ(error, faults.error);
        EXPECT_EQ(Content(carrier.path), carrier.Text());
        EXPECT_TRUE(left.empty()) << *left.begin();
    }
}

// A restore that fails part way leaves the item and its record where they
// were and nothing at the destination, whether the file system makes
// nameless files or the restore writes a partial file by name. One that
// cannot give the file its owner gives it no set-id bits either: they
// would make the file run as whoever restored it. The row says each.
TEST(QuarantineRestore, AFailedStepLeavesTheItemAndASetIdFileWithoutItsOwnerLosesItsBits) {
    const struct {
        const char* step;
        Faults faults;
        mode_t mode;
        const char* row;  // what the row says after the asked item's name
        mode_t restoredMode;  // 0: not restored
    } cases[] = {
        {"the disk filling while it is written back", {.write = 2}, 0644,
         "not restored: it cannot be written back: No space left on device", 0},
        {"flushing it", {.fileFlush = 2, .error = EIO}, 0644,
         "not restored: it cannot be written back: Input/output error", 0},
        {"flushing its mark", {.folderFlush = 1, .error = EIO}, 0644,
         "not restored: its restore cannot be marked: Input/output error", 0},
        {"naming it", {.naming = "c.exe", .error = EIO}, 0644, "not restored: it cannot be named: Input/output error",
         0},
        {"giving its owner to a set-user-ID file", {.owner = true, .error = EPERM}, 04755,
         "restored to DEST without its owner OWNER (Operation not permitted); set-id bits of mode 4755 (not given to "
         "another owner)",
         0755},
        {"giving its owner to a set-group-ID file", {.owner = true, .error = EPERM}, 02750,
         "restored to DEST without its owner OWNER (Operation not permitted); set-id bits of mode 2750 (not given to "
         "another owner)",
         0750},
        {"giving its owner to a plain file", {.owner = true, .error = EPERM}, 0640,
         "restored to DEST without its owner OWNER (Operation not permitted)", 0640},
        {"nothing, to a set-user-ID file", {}, 04755, "restored to DEST", 04755},
    };
    for (const bool nameless : {true, false}) {
        for (const auto& [step, faults, mode, row, restoredMode] : cases) {
            SCOPED_TRACE(std::string(step) + (nameless ? ", made nameless" : ", made as a partial file"));
            if (!nameless && faults.naming != nullptr) continue;  // a partial file is renamed, not named
            const TempFolder temp;
            Carrier carrier(temp, mode);
            ASSERT_NE(carrier.quarantine, nullptr);
            ASSERT_EQ(carrier.quarantine->Take(carrier.ref, "infected Win32.Tarnel.A@mm", carrier.facts),
                      ScanVerdict::Moved);
            const std::string id = carrier.facts.quarantineId;
            carrier.quarantine.reset();
            const std::string into = temp.path() + "/back";
            ASSERT_EQ(mkdir(into.c_str(), 0755), 0);

            const SeamGuard seam;
            Faults injected = faults;
            // The new file is the first one made; a file system without
            // nameless files has it written by name beside its place.
            if (!nameless) injected.unsupported = 1;
            Inject(injected);
            const std::string quarantinePath = temp.path() + "/q";
            RestoreOrder order;
            order.quarantinePath = quarantinePath.c_str();
            order.all = true;
            order.into = into.c_str();
            std::FILE* rows = std::tmpfile();
            ASSERT_NE(rows, nullptr);
            const int status = RestoreItems(order, rows, RowStyle(), nullptr, nullptr);
            std::rewind(rows);
            char text[1024] = {};
            std::fread(text, 1, sizeof text - 1, rows);
            std::fclose(rows);

            const std::string destination = into + "/c.exe";
            std::string expected = id + "\t" + row + "\n";
            const std::string owner =
                std::to_string(carrier.facts.evidence.uid) + ':' + std::to_string(carrier.facts.evidence.gid);
            for (const auto& [word, value] : {std::pair<std::string, std::string>{"DEST", destination}, {"OWNER", owner}})
                if (const std::size_t at = expected.find(word); at != std::string::npos)
                    expected.replace(at, word.size(), value);
            EXPECT_EQ(text, expected);
            const std::set<std::string> kept = Listing(quarantinePath);
            if (restoredMode == 0) {
                EXPECT_EQ(status, 2);
                EXPECT_TRUE(Listing(into).empty()) << *Listing(into).begin();
                EXPECT_EQ(kept, (std::set<std::string>{id, id + ".json", "journal.jsonl"}));
                continue;
            }
            EXPECT_EQ(status, 0);
            EXPECT_EQ(Listing(into), std::set<std::string>{"c.exe"});
            EXPECT_EQ(Content(destination), carrier.Text());
            struct stat info;
            ASSERT_EQ(stat(destination.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, restoredMode);
            EXPECT_EQ(kept, std::set<std::string>{"journal.jsonl"});
        }
    }
}

// A record keeps where the carrier was as a plain path from the root, or
// no restore can use it: a target given with "." or ".." or doubled
// slashes is worked out, and a ".." after a link steps back from where the
// link led, not from the link's own folder.
TEST(QuarantinePaths, ACarrierReachedThroughDotsIsRecordedWhereItIs) {
    const TempFolder temp;
    const std::string top = temp.path();
    for (const char* folder : {"/w", "/w/a", "/tree"}) ASSERT_EQ(mkdir((top + folder).c_str(), 0755), 0);
    ASSERT_EQ(symlink((top + "/w/a").c_str(), (top + "/link").c_str()), 0);
    const struct {
        const char* workingFolder;  // under the temporary folder
        std::string given;
        std::string recorded;  // under the temporary folder
    } cases[] = {
        {"/w/a", "../../tree/c.exe", "/tree/c.exe"},
        {"", "./tree//c.exe", "/tree/c.exe"},
        {"", "tree/./c.exe", "/tree/c.exe"},
        {"", "link/../tree/c.exe", "/w/tree/c.exe"},
        {"/w", top + "/w/./a/../../tree/c.exe", "/tree/c.exe"},
        {"/w", "a/c.exe", "/w/a/c.exe"},
        {"/w", top + "/link/c.exe", "/link/c.exe"},  // a restore refuses the link, and says so
    };
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    for (const auto& [workingFolder, given, recorded] : cases) {
        SCOPED_TRACE(std::string(workingFolder) + ": " + given);
        ASSERT_EQ(chdir((top + workingFolder).c_str()), 0);
        const std::string path = PathFromRoot(given);
        EXPECT_EQ(path, top + recorded);
        EXPECT_TRUE(IsPlainAbsolutePath(path));
    }
    ASSERT_EQ(chdir(before), 0);
}
