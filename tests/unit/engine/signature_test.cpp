/*
 * Tests the carrier signature: an exact size, a two-byte head and a checksum over the whole
 * content. ComputeChecksum is checked against fixed values. CheckFile runs on real files through a
 * read hook that counts reads, and CheckContent judges the same bytes in memory. The read counts
 * show that a wrong size or head ends the check after the header read, while a size-and-head match
 * reads on to the end. A fixture on the fake seam injects open, read and resize faults that a real
 * file cannot show on demand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/signature.h"
#include "fake_system.h"

namespace {

// A zero or negative length reads no byte and returns the starting value, 0xFFFFFFFF.
TEST(ComputeChecksum, MatchesWorkedValues) {
    EXPECT_EQ(ComputeChecksum("abc", 3), 0xCADBBE3Du);
    EXPECT_EQ(ComputeChecksum("123456789", 9), 0x340BC6D9u);
    EXPECT_EQ(ComputeChecksum("abc", 0), 0xFFFFFFFFu);
    EXPECT_EQ(ComputeChecksum("abc", -5), 0xFFFFFFFFu);
}

// A sentinel compared by address, which shows whether a check wrote the threat name at all.
const char* const kUntouched = "untouched";

// Counts the reads of real files, which tells how far the check went.
int g_reads = 0;
// Counts each call, then forwards it to the default read and returns that result unchanged.
long CountingRead(platform::Handle file, void* buffer, unsigned long count) {
    ++g_reads;
    return platform::DefaultCalls().read(file, buffer, count);
}

// ForgedContent builds bytes with the given size, head and checksum. flippedByte then breaks one
// of them after forging.
struct Sample {
    const char* description;
    std::uint32_t size;
    const char* head;
    std::uint32_t checksum;
    long flippedByte;  // -1: none
    CheckResult expected;
    const char* threatName;  // kUntouched unless Infected
    int reads;  // 1: judged on the header alone; 3: header, content, end of file
};

TEST(CheckFileAndContent, TellCarriersFromNearMisses) {
    const std::uint32_t exe = kExeCarrierChecksum, vbs = kVbsCarrierChecksum;
    // Either head with either size matches when the checksum fits that size, and the threat name
    // follows the size. A checksum belonging to the other size is rejected only after the full
    // three reads.
    const Sample samples[] = {
        {"program carrier", 12288, "MZ", exe, -1, CheckResult::Infected, kThreatNameExe, 3},
        {"script carrier", 1224, "'I", vbs, -1, CheckResult::Infected, kThreatNameVbs, 3},
        {"either head admits either size", 1224, "MZ", vbs, -1, CheckResult::Infected, kThreatNameVbs, 3},
        {"either head admits either size", 12288, "'I", exe, -1, CheckResult::Infected, kThreatNameExe, 3},
        {"one byte short", 12287, "MZ", exe, -1, CheckResult::NotInfected, kUntouched, 1},
        {"one byte over", 12289, "MZ", exe, -1, CheckResult::NotInfected, kUntouched, 1},
        {"one byte short", 1223, "'I", vbs, -1, CheckResult::NotInfected, kUntouched, 1},
        {"one byte over", 1225, "'I", vbs, -1, CheckResult::NotInfected, kUntouched, 1},
        {"head reversed", 12288, "ZM", exe, -1, CheckResult::NotInfected, kUntouched, 1},
        {"head lower case", 12288, "mz", exe, -1, CheckResult::NotInfected, kUntouched, 1},
        {"head reversed", 1224, "I'", vbs, -1, CheckResult::NotInfected, kUntouched, 1},
        {"the other size's checksum", 12288, "MZ", vbs, -1, CheckResult::NotInfected, kUntouched, 3},
        {"the other size's checksum", 1224, "'I", exe, -1, CheckResult::NotInfected, kUntouched, 3},
        {"one flipped byte", 12288, "MZ", exe, 5000, CheckResult::NotInfected, kUntouched, 3},
        {"one flipped last byte", 1224, "'I", vbs, 1223, CheckResult::NotInfected, kUntouched, 3},
        {"one flipped byte past the header", 1224, "'I", vbs, 64, CheckResult::NotInfected, kUntouched, 3},
        {"empty", 0, "", 0, -1, CheckResult::NotInfected, kUntouched, 1},
        {"one byte", 1, "M", 0, -1, CheckResult::NotInfected, kUntouched, 1},
        {"the head alone", 2, "MZ", 0, -1, CheckResult::NotInfected, kUntouched, 1},
    };
    SeamGuard guard;
    // Every read through the platform seam now passes through CountingRead.
    platform::g_platform.read = CountingRead;
    TempFolder folder;
    for (const Sample& s : samples) {
        SCOPED_TRACE(testing::Message() << s.description << ", " << s.size << " bytes");
        auto content = ForgedContent(s.size, s.head, s.checksum);
        // XOR with 1 flips the lowest bit of one byte. Size and head stay the same, so only the
        // checksum can catch the change.
        if (s.flippedByte >= 0) content[static_cast<std::size_t>(s.flippedByte)] ^= 0x01;
        const std::string path = folder.Write("sample", content);

        platform::FileRef file;
        file.path = path.c_str();
        const char* threatName = kUntouched;
        g_reads = 0;
        EXPECT_EQ(CheckFile(file, &threatName), s.expected);
        EXPECT_EQ(threatName, s.threatName);
        // One read means the header settled the verdict. Three reads mean the whole file was read,
        // as for any hit.
        EXPECT_EQ(g_reads, s.reads);

        // Bytes in memory, such as a decoded attachment, get the same verdict.
        const char* contentThreat = kUntouched;
        EXPECT_EQ(CheckContent(content.data(), content.size(), &contentThreat), s.expected);
        EXPECT_EQ(contentThreat, s.threatName);
    }
}

// A missing file gives CouldNotOpen, and the threat name keeps its sentinel.
TEST(CheckFile, CannotOpenAMissingFile) {
    TempFolder folder;
    const std::string missing = folder.path() + "/missing";
    platform::FileRef file;
    file.path = missing.c_str();
    const char* threatName = kUntouched;
    EXPECT_EQ(CheckFile(file, &threatName), CheckResult::CouldNotOpen);
    EXPECT_EQ(threatName, kUntouched);
}

// Faults a real file cannot be made to show on demand.
class CheckFileFaults : public FakeSystemTest {
protected:
    CheckResult Check(const char* threatNameBefore = kUntouched) {
        platform::FileRef file;
        file.path = "/c/worm.exe";
        threatName = threatNameBefore;
        return CheckFile(file, &threatName);
    }
    FakeSystem::File& Carrier() {
        // The whole File is assigned from a brace list, so the fault fields go back to their
        // defaults on every call.
        return fake.files["/c/worm.exe"] = {ForgedContent(kExeCarrierSize, "MZ", kExeCarrierChecksum)};
    }
    const char* threatName = nullptr;
};

TEST_F(CheckFileFaults, OpenFailsIsCouldNotOpenAndClosesNothing) {
    Carrier();
    fake.unopenable.insert("/c/worm.exe");
    EXPECT_EQ(Check(), CheckResult::CouldNotOpen);
    EXPECT_EQ(threatName, kUntouched);
    // No event at all: a failed open is never followed by a close.
    EXPECT_TRUE(fake.events.empty());
}

// The size is taken once, and only that many bytes are judged. A file that shrinks or grows after
// the size query, or a read that fails, gives NotInfected rather than Infected, and the handle is
// still closed.
TEST_F(CheckFileFaults, JudgesOnlyTheBytesOfTheSizeItTook) {
    struct Fault {
        const char* description;
        long resizeTo;
        int failingRead;
    };
    const Fault faults[] = {
        {"shrank: the content read comes back short", kExeCarrierSize - 1, 0},
        {"shrank to nothing", 0, 0},
        {"grew: the content read gives more than the size", kExeCarrierSize + 1, 0},
        {"header read fails", -1, 1},
        {"content read fails", -1, 2},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.description);
        FakeSystem::File& carrier = Carrier();
        // resizeTo -1 leaves the size alone. failingRead numbers the read that fails: 1 the
        // header, 2 the content, 0 none.
        carrier.resizeAfterSizeQuery = f.resizeTo;
        carrier.failingRead = f.failingRead;
        fake.events.clear();
        EXPECT_EQ(Check(), CheckResult::NotInfected);
        EXPECT_EQ(threatName, kUntouched);
        EXPECT_EQ(fake.events, (std::vector<std::string>{"open /c/worm.exe", "close /c/worm.exe"}));
    }
    // The same carrier, left alone, is found: the faults alone made the difference.
    Carrier();
    EXPECT_EQ(Check(), CheckResult::Infected);
    EXPECT_EQ(threatName, kThreatNameExe);
}

}  // namespace
