// Trees built to trap a scanner: entries that must never be entered or
// opened, depth beyond PATH_MAX, names with any bytes, and a crowd of files
// that look almost like carriers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "engine/forge.h"
#include "engine/signature.h"
#include "engine/walk.h"
#include "linux/reports/row_text.h"
#include "tests/hostile/hostile_fixture.h"

using platform::DefaultCalls;
using platform::FileRef;
using platform::Folder;
using platform::g_platform;

namespace {

std::vector<std::string> g_opened;  // every name the scan opened, files and folders

platform::Handle RecordOpen(FileRef& file) {
    g_opened.push_back(file.name != nullptr ? file.name : file.path);
    return DefaultCalls().openForReading(file);
}

Folder* RecordOpenFolder(Folder* parent, const char* name, const char* fullPath) {
    g_opened.push_back(parent != nullptr ? name : fullPath);
    return DefaultCalls().openFolder(parent, name, fullPath);
}

// Makes a socket file at `path`; false where sockets cannot be bound here.
bool MakeSocketFile(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

// Links to folders (a loop among them) and to files, a FIFO nobody writes
// to, a socket and a device node: none is entered or opened, so the scan
// can neither loop, block, leave the tree nor read a device.
TEST_F(SeamTest, SpecialEntriesAreNeitherEnteredNorOpened) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", outside = scratch / "outside";
    MakeFolders(tree);
    MakeFolders(outside);
    const Bytes carrier = MakeCarrier(kExeCarrierSize);
    WriteBytes(tree + "/carrier.exe", carrier);
    WriteBytes(outside + "/carrier.exe", carrier);

    ASSERT_EQ(symlink(".", (tree + "/loop").c_str()), 0);
    ASSERT_EQ(symlink("..", (tree + "/up").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/carrier.exe").c_str(), (tree + "/link.exe").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
    const bool socketMade = MakeSocketFile(tree + "/socket");
    // /dev/null's numbers: harmless even if something did read it.
    const bool deviceMade = mknod((tree + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    if (!socketMade || !deviceMade)
        std::printf("note: %s%snot permitted here, not covered\n", socketMade ? "" : "sockets ",
                    deviceMade ? "" : "device nodes ");

    g_opened.clear();
    g_platform.openForReading = RecordOpen;
    g_platform.openFolder = RecordOpenFolder;
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(g_opened, (std::vector<std::string>{tree, "carrier.exe"}));
    EXPECT_EQ(outcome.totals.infected, 1);
    EXPECT_EQ(outcome.log.find("link.exe"), std::string::npos) << outcome.log;
    EXPECT_EQ(ReadBytes(outside + "/carrier.exe"), carrier);
}

int CountOpenDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
    return count;
}

// Folder names that a printf, a shell or a UTF-8 decoder would trip on.
const char* const kOddNames[] = {
    "new\nline", "\xff\xfe\x80 invalid utf-8", "%s%n%x", " leading and trailing space ",
    "back\\slash", "-starts-with-dash", "*?[", "'\"quotes\"'", "\t\x01\x1f", "\xc3\xa9t\xc3\xa9",
};

class DeepTree : public SeamTest {
protected:
    static constexpr int kDepth = 1000;

    void SetUp() override {
        // As fixtarnel does: one descriptor per level of the tree.
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < kDepth + 64) GTEST_SKIP() << "too few descriptors allowed for a tree this deep";
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);

        // Built relative to open folders: the full path is far beyond PATH_MAX.
        const Bytes carrier = MakeCarrier(kVbsCarrierSize);
        std::string path = scratch_.root();
        int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int level = 0; level < kDepth; ++level) {
            const std::string name = kOddNames[level % std::size(kOddNames)];
            if (level % 97 == 0 || level == kDepth - 1) {
                const std::string carrierName = name + ".vbs";
                const int fd = openat(folder, carrierName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_EQ(write(fd, carrier.data(), carrier.size()), static_cast<ssize_t>(carrier.size()));
                close(fd);
                // The log escapes control characters and backslashes in names.
                expectedLines_.insert(EscapedName((path + "/" + carrierName).c_str()) + "    DELETED\r\n");
            }
            ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0);
            const int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(folder);
            folder = sub;
            path += "/" + name;
        }
        close(folder);
        ASSERT_GT(path.size(), 4096u);
    }

    ScratchTree scratch_;
    std::set<std::string> expectedLines_;
};

TEST_F(DeepTree, IsScannedCompletelyAndReportedLineForLine) {
    const int descriptorsBefore = CountOpenDescriptors();
    const ScanOutcome outcome = ScanTree(scratch_.root());
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);

    EXPECT_EQ(outcome.totals.infected, static_cast<int>(expectedLines_.size()));
    for (const std::string& line : expectedLines_)
        EXPECT_NE(outcome.log.find(line), std::string::npos) << "missing: " << line;
}

// A walk stopped far down closes every level it had open.
TEST_F(DeepTree, StoppingDeepDownLeaksNoDescriptor) {
    struct Count {
        int entries = 0;
    } count;
    const WalkActions actions = {
        [](void*, FileRef&) {},
        [](void* context) { return ++static_cast<Count*>(context)->entries > 700; },
        nullptr,
        &count,
    };
    const int descriptorsBefore = CountOpenDescriptors();
    std::string root = scratch_.root();
    WalkFolder(root.data(), actions);
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
    EXPECT_GT(count.entries, 700);
}

// 100,000 folders side by side, scanned with only a few descriptors
// allowed: folders waiting their turn must not each hold one open.
TEST(WideTree, IsScannedCompletelyWithFewDescriptors) {
    constexpr int kFolders = 100000;
    // In memory where the system offers it: on a disk, making and removing
    // this many folders takes far longer than scanning them.
    struct stat shm;
    ScratchTree scratch(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : nullptr);
    const int top = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Bytes carrier = MakeCarrier(kExeCarrierSize);
    std::set<std::string> expectedLines;
    for (int i = 0; i < kFolders; ++i) {
        const std::string name = std::to_string(i);
        ASSERT_EQ(mkdirat(top, name.c_str(), 0755), 0);
        if (i % 25000 != 7) continue;
        WriteBytes(scratch / (name + "/worm.exe"), carrier);
        expectedLines.insert(scratch / (name + "/worm.exe    DELETED\r\n"));
    }
    close(top);

    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit few = {64, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const int descriptorsBefore = CountOpenDescriptors();
    const ScanOutcome outcome = ScanTree(scratch.root());
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
    setrlimit(RLIMIT_NOFILE, &limit);

    EXPECT_EQ(outcome.totals.folders, kFolders + 1);
    EXPECT_EQ(outcome.totals.infected, static_cast<int>(expectedLines.size()));
    for (const std::string& line : expectedLines)
        EXPECT_NE(outcome.log.find(line), std::string::npos) << "missing: " << line;
}

struct Sample {
    std::string name;
    Bytes content;
};

Bytes Forged(std::uint32_t size, const char* head, std::uint32_t checksum, std::uint32_t seed) {
    Bytes content = MakeCarrier(size < 12 ? 12 : size, seed);
    content.resize(size);
    std::memcpy(content.data(), head, 2);
    ForgeChecksum(content.data(), static_cast<std::int32_t>(size), 8, checksum);
    return content;
}

// Each property of a carrier off by one while every other one holds.
std::vector<Sample> NearMisses() {
    std::vector<Sample> samples;
    struct Signature {
        const char* name;
        std::uint32_t size, checksum, otherChecksum;
    };
    const Signature signatures[] = {
        {"exe", kExeCarrierSize, kExeCarrierChecksum, kVbsCarrierChecksum},
        {"vbs", kVbsCarrierSize, kVbsCarrierChecksum, kExeCarrierChecksum},
    };
    for (const Signature& s : signatures) {
        const std::string tag = s.name;
        for (const char* head : {"MZ", "'I"}) {
            const std::string h = head[0] == 'M' ? "mz" : "qi";
            samples.push_back({tag + "-" + h + "-size-minus-1", Forged(s.size - 1, head, s.checksum, 1)});
            samples.push_back({tag + "-" + h + "-size-plus-1", Forged(s.size + 1, head, s.checksum, 2)});
            samples.push_back({tag + "-" + h + "-other-checksum", Forged(s.size, head, s.otherChecksum, 3)});
        }
        for (const char* head : {"LZ", "NZ", "MY", "M[", "mz", "&I", "(I", "'H", "'J", "'i", "ZM"})
            samples.push_back({tag + "-head-" + std::to_string(samples.size()), Forged(s.size, head, s.checksum, 4)});
        const Bytes carrier = Forged(s.size, "MZ", s.checksum, 5);
        const std::uint32_t positions[] = {0, 1, 2, 7, 8, 11, 12, 63, 64, s.size / 2, s.size - 2, s.size - 1};
        for (std::uint32_t at : positions) {
            for (int bit : {0, 7}) {
                Bytes flipped = carrier;
                flipped[at] ^= static_cast<unsigned char>(1u << bit);
                samples.push_back({tag + "-flip-" + std::to_string(at) + "-" + std::to_string(bit), flipped});
            }
        }
    }
    return samples;
}

// Random small files: mostly tiny, a fifth at a carrier's size with an
// admitted head, so that they are read and summed in full.
Bytes RandomFile(std::uint32_t index) {
    std::uint64_t state = index * 0x9E3779B97F4A7C15ull + 7;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::uint64_t roll = next() % 100;
    const std::size_t size = roll < 15 ? kVbsCarrierSize : roll < 20 ? kExeCarrierSize : next() % 200;
    Bytes content(size);
    for (auto& byte : content) byte = static_cast<unsigned char>(next() >> 56);
    if (size >= 2 && roll < 60) std::memcpy(content.data(), roll % 2 ? "MZ" : "'I", 2);
    return content;
}

constexpr std::uint32_t kRandomFiles = 100000;
constexpr std::uint32_t kFilesPerFolder = 500;

std::string RandomFilePath(const std::string& tree, std::uint32_t index) {
    return tree + "/r" + std::to_string(index / kFilesPerFolder) + "/" + std::to_string(index);
}

// Only the two real carriers among them go; everything else stays byte
// for byte.
TEST(ZeroFalseDeletions, NearMissesAndRandomFilesStayUntouched) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree";
    MakeFolders(tree + "/near");
    const std::vector<Sample> nearMisses = NearMisses();
    for (const Sample& sample : nearMisses) WriteBytes(tree + "/near/" + sample.name, sample.content);
    for (std::uint32_t folder = 0; folder < kRandomFiles / kFilesPerFolder; ++folder)
        MakeFolders(tree + "/r" + std::to_string(folder));
    for (std::uint32_t i = 0; i < kRandomFiles; ++i) WriteBytes(RandomFilePath(tree, i), RandomFile(i));
    WriteBytes(tree + "/near/real.exe", MakeCarrier(kExeCarrierSize));
    WriteBytes(tree + "/r7/real.vbs", MakeCarrier(kVbsCarrierSize));

    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(outcome.totals.infected, 2);
    EXPECT_EQ(outcome.totals.couldNotOpen, 0);
    for (const char* carrier : {"/near/real.exe", "/r7/real.vbs"})
        EXPECT_NE(outcome.log.find(tree + carrier + "    DELETED\r\n"), std::string::npos) << outcome.log;
    for (const Sample& sample : nearMisses)
        EXPECT_EQ(ReadBytes(tree + "/near/" + sample.name), sample.content) << sample.name;
    int changed = 0;
    for (std::uint32_t i = 0; i < kRandomFiles; ++i) changed += ReadBytes(RandomFilePath(tree, i)) != RandomFile(i);
    EXPECT_EQ(changed, 0);
}

}  // namespace
