// Taking a carrier into a real quarantine folder while the system fails
// one step of it, as a full disk or a failing one would.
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
