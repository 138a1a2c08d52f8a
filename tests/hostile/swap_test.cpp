// Trees that change under the scan: between the check of a carrier and its
// deletion, between the size query and the content read, before and after a
// file's size is asked through its folder, before a file is opened, and
// whole folders vanishing. Seam hooks act at those moments.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>

#include "engine/removal.h"
#include "engine/signature.h"
#include "tests/hostile/hostile_fixture.h"

using platform::DefaultCalls;
using platform::FileRef;
using platform::g_platform;

namespace {

// What a hook does at its moment; run once, by the first worker to get
// there, then cleared.
std::function<void()> g_intrusion;
std::mutex g_intrusionLock;

void Intrude() {
    std::function<void()> intrusion;
    {
        std::lock_guard<std::mutex> hold(g_intrusionLock);
        intrusion.swap(g_intrusion);
    }
    if (intrusion) intrusion();
}

bool DeleteAfterIntrusion(const FileRef& file) {
    Intrude();
    return DefaultCalls().deleteFile(file);
}

bool QuerySizeThenIntrude(platform::Handle file, std::uint32_t* size, platform::FileIdentity* identity) {
    const bool known = DefaultCalls().querySize(file, size, identity);
    Intrude();
    return known;
}

platform::Handle OpenAfterIntrusion(FileRef& file) {
    Intrude();
    return DefaultCalls().openForReading(file);
}

bool SizeInFolderThenIntrude(const FileRef& file, std::uint64_t* size, bool* isFile) {
    const bool known = DefaultCalls().sizeInFolder(file, size, isFile);
    Intrude();
    return known;
}

bool SizeInFolderAfterIntrusion(const FileRef& file, std::uint64_t* size, bool* isFile) {
    Intrude();
    return DefaultCalls().sizeInFolder(file, size, isFile);
}

const Bytes kExe = MakeCarrier(kExeCarrierSize);

// A read that leaves in the rest of the buffer what an earlier read of the
// carrier would have left there, at the same file offsets.
long ReadOverStaleCarrierBytes(platform::Handle file, void* buffer, unsigned long count) {
    const off_t offset = lseek(static_cast<int>(file), 0, SEEK_CUR);
    const long got = DefaultCalls().read(file, buffer, count);
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (unsigned long i = got > 0 ? got : 0; i < count && offset + i < kExe.size(); ++i)
        bytes[i] = kExe[offset + i];
    return got;
}

// Readable test names from the cases' descriptions.
std::string NameOf(const char* what) {
    std::string name;
    for (const char* c = what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

struct FolderSwap {
    const char* swapped;          // the folder replaced by a link out of the tree
    const char* outsideRelative;  // where the link makes the carrier's path lead
};
void PrintTo(const FolderSwap& value, std::ostream* out) { *out << value.swapped; }

class FolderSwappedForLink : public SeamTest, public ::testing::WithParamInterface<FolderSwap> {};

// Whatever now stands at the carrier's path, the deletion reaches only the
// file that was judged, through the folder that was open.
TEST_P(FolderSwappedForLink, DeletesNothingOutsideTheTree) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", outside = scratch / "outside";
    MakeFolders(tree + "/a/b");
    MakeFolders(outside + "/b");
    WriteBytes(tree + "/a/b/carrier.exe", kExe);
    WriteBytes(outside + "/" + GetParam().outsideRelative, kExe);

    const std::string swapped = tree + "/" + GetParam().swapped;
    g_intrusion = [&] {
        ASSERT_EQ(rename(swapped.c_str(), (swapped + ".moved").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0);
    };
    g_platform.deleteFile = DeleteAfterIntrusion;
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(ReadBytes(outside + "/" + GetParam().outsideRelative), kExe);
    EXPECT_EQ(outcome.totals.infected, 1);
    EXPECT_NE(outcome.log.find(tree + "/a/b/carrier.exe    DELETED\r\n"), std::string::npos) << outcome.log;
    // The file deleted is the judged one, wherever its folder went.
    EXPECT_FALSE(Exists(swapped + ".moved/" + (GetParam().swapped[1] == '/' ? "" : "b/") + "carrier.exe"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, FolderSwappedForLink,
                         ::testing::Values(FolderSwap{"a/b", "carrier.exe"}, FolderSwap{"a", "b/carrier.exe"}),
                         [](const auto& info) { return NameOf(info.param.swapped); });

struct CarrierSwap {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> replace;
    std::function<void(const std::string& path, const std::string& outside)> expectKept;
};
void PrintTo(const CarrierSwap& value, std::ostream* out) { *out << value.what; }

void ReplaceWith(const std::string& path, const Bytes& content) {
    WriteBytes(path + ".new", content);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

const CarrierSwap kCarrierSwaps[] = {
    {"another file", [](auto& path, auto&) { ReplaceWith(path, Bytes{'h', 'i'}); },
     [](auto& path, auto&) { EXPECT_EQ(ReadBytes(path), (Bytes{'h', 'i'})); }},
    // Identical bytes, but not the file that was judged.
    {"an identical copy", [](auto& path, auto&) { ReplaceWith(path, kExe); },
     [](auto& path, auto&) { EXPECT_EQ(ReadBytes(path), kExe); }},
    {"a link to a carrier outside",
     [](auto& path, auto& outside) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
     },
     [](auto& path, auto& outside) {
         char target[4096] = {};
         EXPECT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
         EXPECT_EQ(ReadBytes(outside), kExe);
     }},
    {"a folder",
     [](auto& path, auto&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
     },
     [](auto& path, auto&) {
         struct stat info;
         EXPECT_TRUE(lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
     }},
};

class CarrierSwapped : public SeamTest, public ::testing::WithParamInterface<CarrierSwap> {};

TEST_P(CarrierSwapped, WhatStandsThereNowIsNotDeleted) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", carrier = tree + "/carrier.exe", outside = scratch / "outside.exe";
    MakeFolders(tree);
    WriteBytes(carrier, kExe);
    WriteBytes(outside, kExe);

    g_intrusion = [&] { GetParam().replace(carrier, outside); };
    g_platform.deleteFile = DeleteAfterIntrusion;
    const ScanOutcome outcome = ScanTree(tree);

    GetParam().expectKept(carrier, outside);
    EXPECT_EQ(outcome.totals.infected, 1);
    EXPECT_EQ(outcome.log.find("DELETED"), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find(carrier + "    NOT REMOVED\r\n"), std::string::npos) << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(Hostile, CarrierSwapped, ::testing::ValuesIn(kCarrierSwaps),
                         [](const auto& info) { return NameOf(info.param.what); });

ScanVerdict ScanOne(const std::string& path) {
    FileRef file;
    file.path = path.c_str();
    const char* threatName = nullptr;
    return ScanAndClean(file, &threatName);
}

struct ContentChange {
    const char* what;
    std::function<void(const std::string& path)> change;
    Bytes (*expectedAfter)();  // the file as the change left it
};
void PrintTo(const ContentChange& value, std::ostream* out) { *out << value.what; }

const ContentChange kContentChanges[] = {
    {"shrinks by its last four bytes",
     [](auto& path) { ASSERT_EQ(truncate(path.c_str(), kExeCarrierSize - 4), 0); },
     [] { return Bytes(kExe.begin(), kExe.end() - 4); }},
    {"grows by one byte",
     [](auto& path) {
         FILE* file = std::fopen(path.c_str(), "ab");
         std::fputc('x', file);
         std::fclose(file);
     },
     [] {
         Bytes grown = kExe;
         grown.push_back('x');
         return grown;
     }},
    {"is rewritten in place",
     [](auto& path) {
         FILE* file = std::fopen(path.c_str(), "r+b");
         std::fseek(file, 5000, SEEK_SET);
         std::fputc(kExe[5000] ^ 1, file);
         std::fclose(file);
     },
     [] {
         Bytes rewritten = kExe;
         rewritten[5000] ^= 1;
         return rewritten;
     }},
};

class ContentChangesAfterSizeQuery : public SeamTest, public ::testing::WithParamInterface<ContentChange> {};

// Judged on the bytes read then, never on what the buffers held before.
TEST_P(ContentChangesAfterSizeQuery, IsJudgedOnTheBytesActuallyRead) {
    ScratchTree scratch;
    const std::string changing = scratch / "changing.exe";
    WriteBytes(changing, kExe);

    g_platform.querySize = QuerySizeThenIntrude;
    g_platform.read = ReadOverStaleCarrierBytes;
    g_intrusion = [&] { GetParam().change(changing); };
    EXPECT_EQ(ScanOne(changing), ScanVerdict::Clean);
    EXPECT_EQ(ReadBytes(changing), GetParam().expectedAfter());
}

INSTANTIATE_TEST_SUITE_P(Hostile, ContentChangesAfterSizeQuery, ::testing::ValuesIn(kContentChanges),
                         [](const auto& info) { return NameOf(info.param.what); });

struct Replacement {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> replace;
    ScanVerdict verdict;
};
void PrintTo(const Replacement& value, std::ostream* out) { *out << value.what; }

const Replacement kReplacements[] = {
    // Opened without blocking although nobody writes to it: nothing to read.
    {"a FIFO",
     [](auto& path, auto&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
     },
     ScanVerdict::Clean},
    {"a link to a carrier outside",
     [](auto& path, auto& outside) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
     },
     ScanVerdict::CouldNotOpen},
    {"nothing", [](auto& path, auto&) { ASSERT_EQ(unlink(path.c_str()), 0); }, ScanVerdict::CouldNotOpen},
};

class ReplacedAfterListing : public SeamTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedAfterListing, GivesAVerdictAndTouchesNothingElse) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", outside = scratch / "outside.exe";
    MakeFolders(tree);
    WriteBytes(tree + "/carrier.exe", kExe);
    WriteBytes(outside, kExe);

    g_intrusion = [&] { GetParam().replace(tree + "/carrier.exe", outside); };
    g_platform.openForReading = OpenAfterIntrusion;
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(outcome.totals.infected, 0);
    EXPECT_EQ(outcome.totals.couldNotOpen, GetParam().verdict == ScanVerdict::CouldNotOpen ? 1 : 0);
    EXPECT_EQ(ReadBytes(outside), kExe);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ReplacedAfterListing, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) { return NameOf(info.param.what); });

struct SizeChange {
    const char* what;
    Bytes asked;   // the file when its size is asked through its folder
    Bytes opened;  // the same file, rewritten in place, when it is opened
    bool carrier;  // what the open file shows
};
void PrintTo(const SizeChange& value, std::ostream* out) { *out << value.what; }

const SizeChange kSizeChanges[] = {
    {"grows from one carrier size into the other carrier", Bytes(kVbsCarrierSize, 'x'), kExe, true},
    {"shrinks from one carrier size into the other carrier", kExe, MakeCarrier(kVbsCarrierSize), true},
    {"shrinks out of a carrier size", kExe, Bytes(kExe.begin(), kExe.end() - 4), false},
};

class SizeChangesBeforeTheOpen : public SeamTest, public ::testing::WithParamInterface<SizeChange> {};

// The size asked through the folder only decides whether to open the file;
// the verdict is the open file's.
TEST_P(SizeChangesBeforeTheOpen, IsJudgedOnWhatTheOpenFileShows) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", changing = tree + "/changing";
    MakeFolders(tree);
    WriteBytes(changing, GetParam().asked);

    g_intrusion = [&] { WriteBytes(changing, GetParam().opened); };
    g_platform.sizeInFolder = SizeInFolderThenIntrude;
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(outcome.totals.infected, GetParam().carrier ? 1 : 0) << outcome.log;
    EXPECT_EQ(outcome.totals.couldNotOpen, 0) << outcome.log;
    EXPECT_EQ(ReadBytes(changing), GetParam().carrier ? Bytes{} : GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(Hostile, SizeChangesBeforeTheOpen, ::testing::ValuesIn(kSizeChanges),
                         [](const auto& info) { return NameOf(info.param.what); });

struct NoLongerAFile {
    const char* what;
    std::function<void(const std::string& path, const std::string& outside)> replace;
};
void PrintTo(const NoLongerAFile& value, std::ostream* out) { *out << value.what; }

const NoLongerAFile kNoLongerFiles[] = {
    {"a link to a carrier outside",
     [](auto& path, auto& outside) { ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); }},
    {"a FIFO", [](auto& path, auto&) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
    {"a folder", [](auto& path, auto&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
};

class NoLongerAFileWhenItsSizeIsAsked : public SeamTest, public ::testing::WithParamInterface<NoLongerAFile> {};

// Whatever took a listed file's place cannot be a carrier: it is neither
// followed nor opened, nor counted as unreadable.
TEST_P(NoLongerAFileWhenItsSizeIsAsked, IsCleanWithoutBeingOpened) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree", listed = tree + "/carrier.exe", outside = scratch / "outside.exe";
    MakeFolders(tree);
    WriteBytes(listed, kExe);
    WriteBytes(outside, kExe);

    g_intrusion = [&] {
        ASSERT_EQ(unlink(listed.c_str()), 0);
        GetParam().replace(listed, outside);
    };
    g_platform.sizeInFolder = SizeInFolderAfterIntrusion;
    g_platform.openForReading = [](FileRef& file) {
        ADD_FAILURE() << "opened " << file.path;
        return platform::kNoHandle;
    };
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(outcome.totals.files, 1);
    EXPECT_EQ(outcome.totals.infected, 0);
    EXPECT_EQ(outcome.totals.couldNotOpen, 0);
    EXPECT_EQ(ReadBytes(outside), kExe);
}

INSTANTIATE_TEST_SUITE_P(Hostile, NoLongerAFileWhenItsSizeIsAsked, ::testing::ValuesIn(kNoLongerFiles),
                         [](const auto& info) { return NameOf(info.param.what); });

// Unreadable means a file of a carrier's size that could not be read, or
// one whose size could not be asked; a file of any other size is judged by
// its size alone, readable or not.
TEST_F(SeamTest, OnlyFilesThatCouldBeCarriersAreUnreadable) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree";
    MakeFolders(tree);
    WriteBytes(tree + "/carrier.exe", kExe);
    WriteBytes(tree + "/decoy.vbs", Bytes(kVbsCarrierSize, 'y'));
    WriteBytes(tree + "/notes.txt", Bytes(100, 'n'));
    WriteBytes(tree + "/photo.jpg", Bytes(30000, 'p'));
    WriteBytes(tree + "/unaskable.dat", Bytes(10, 'u'));

    g_platform.openForReading = [](FileRef&) {
        errno = EACCES;
        return platform::kNoHandle;
    };
    g_platform.sizeInFolder = [](const FileRef& file, std::uint64_t* size, bool* isFile) {
        if (std::strcmp(file.name, "unaskable.dat") != 0) return DefaultCalls().sizeInFolder(file, size, isFile);
        errno = EACCES;
        return false;
    };
    const ScanOutcome outcome = ScanTree(tree);

    EXPECT_EQ(outcome.totals.files, 5);
    EXPECT_EQ(outcome.totals.infected, 0);
    EXPECT_EQ(outcome.totals.couldNotOpen, 3);
    for (const char* name : {"carrier.exe", "decoy.vbs", "unaskable.dat"})
        EXPECT_NE(outcome.log.find(tree + "/" + name + "    FAILED TO OPEN\r\n"), std::string::npos) << outcome.log;
    for (const char* name : {"notes.txt", "photo.jpg"})
        EXPECT_EQ(outcome.log.find(name), std::string::npos) << outcome.log;
    EXPECT_EQ(ReadBytes(tree + "/carrier.exe"), kExe);
}

// Folders removed while they are being walked: files already listed cannot
// be opened any more, and the walk goes on to its end.
TEST_F(SeamTest, FoldersRemovedDuringTheScanEndTheirPartQuietly) {
    ScratchTree scratch;
    const std::string tree = scratch / "tree";
    for (const char* folder : {"x/deeper", "y"}) MakeFolders(tree + "/" + folder);
    for (int i = 0; i < 10; ++i)
        for (const char* folder : {"x", "x/deeper", "y"})
            WriteBytes(tree + "/" + folder + "/file" + std::to_string(i), i == 3 ? kExe : Bytes{'a', 'b'});

    g_intrusion = [&] {
        ASSERT_EQ(std::system(("rm -rf '" + tree + "/x' '" + tree + "/y'").c_str()), 0);
    };
    g_platform.openForReading = OpenAfterIntrusion;
    const ScanOutcome outcome = ScanTree(tree);

    // One worker opens nothing before the folders go; several may have
    // judged a carrier or two in the meantime.
    EXPECT_LE(outcome.totals.infected, ScanJobs() == 1 ? 0 : 3);
    EXPECT_GE(outcome.totals.couldNotOpen, 1);
    // Only entries already listed are reported; folders not entered yet are gone.
    EXPECT_LT(outcome.totals.couldNotOpen, 30);
    EXPECT_FALSE(Exists(tree + "/x"));
}

}  // namespace
