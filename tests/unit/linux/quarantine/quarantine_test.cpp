// Taking a carrier into a real quarantine folder while the system fails one
// step of it, as a full disk would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fake_system.h"
#include "linux/quarantine/quarantine.h"

using platform::g_platform;

namespace {

// Which call fails: the Nth nameless file made, or the naming of a file
// whose name ends with `suffix`.
int g_failCreation = 0;
const char* g_failSuffix = nullptr;
int g_creations = 0;

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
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

}  // namespace

// Whatever step fails, the carrier stays whole in its place, the failure
// keeps its errno for the report, and the quarantine holds nothing of the
// move: no item, no record, no mark.
TEST(QuarantineTake, AFailedStepLeavesTheCarrierInPlaceAndNothingOfTheMove) {
    const struct {
        const char* step;
        int failCreation;
        const char* failSuffix;
    } cases[] = {
        {"making the mark of the move", 1, nullptr},
        {"making the item", 2, nullptr},
        {"making the record", 3, nullptr},
        {"naming the mark", 0, ".intent"},
        {"naming the item", 0, "-"},
        {"naming the record", 0, ".json"},
        {"nothing", 0, nullptr},
    };
    for (const auto& [step, failCreation, failSuffix] : cases) {
        SCOPED_TRACE(step);
        const TempFolder temp;
        const std::string tree = temp.path() + "/tree";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        const std::vector<unsigned char> bytes = ForgedContent(12288, "MZ", 0xd3f3cd54);
        const std::string path = temp.Write("tree/c.exe", bytes);
        const char* whyNot = nullptr;
        const std::unique_ptr<Quarantine> quarantine = Quarantine::Open((temp.path() + "/q").c_str(), &whyNot);
        ASSERT_NE(quarantine, nullptr) << whyNot;

        platform::FileRef carrier;
        carrier.path = path.c_str();
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        carrier.checked = {info.st_dev, info.st_ino};
        CarrierFacts facts;
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_TRUE(TakeEvidence(fd, bytes.data(), bytes.size(), facts.evidence));
        close(fd);

        const SeamGuard seam;
        g_failCreation = failCreation;
        g_failSuffix = failSuffix;
        g_creations = 0;
        g_platform.createNameless = [](platform::Folder* folder, unsigned mode) {
            if (++g_creations == g_failCreation) {
                errno = ENOSPC;
                return platform::kNoHandle;
            }
            return platform::DefaultCalls().createNameless(folder, mode);
        };
        g_platform.nameNameless = [](platform::Handle file, platform::Folder* folder, const char* name) {
            const bool fails = g_failSuffix != nullptr &&
                               (std::string(g_failSuffix) == "-" ? IsItemId(name) : EndsWith(name, g_failSuffix));
            if (fails) errno = ENOSPC;
            return !fails && platform::DefaultCalls().nameNameless(file, folder, name);
        };

        errno = 0;
        const ScanVerdict verdict = quarantine->Take(carrier, "infected Win32.Tarnel.A@mm", facts);
        const int error = errno;
        const std::set<std::string> left = Listing(temp.path() + "/q");
        if (std::string(step) == "nothing") {
            EXPECT_EQ(verdict, ScanVerdict::Moved);
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_EQ(left, (std::set<std::string>{facts.quarantineId, facts.quarantineId + ".json", "journal.jsonl"}));
            EXPECT_EQ(Content(temp.path() + "/q/" + facts.quarantineId),
                      std::string(bytes.begin(), bytes.end()));
            continue;
        }
        EXPECT_EQ(verdict, ScanVerdict::RemoveFailed);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(Content(path), std::string(bytes.begin(), bytes.end()));
        EXPECT_TRUE(left.empty()) << *left.begin();
    }
}
