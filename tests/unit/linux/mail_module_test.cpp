// Where --milter takes the mail filter's module from, through the real
// seam's checks in a folder of the test's own, the program placed there
// and the loading itself replaced: only a module that no one but root and
// this user may have put there is loaded, and each refusal names what is
// wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "linux/mail_module.h"
#include "platform/platform.h"

namespace {

std::string g_program;      // where the seam says the program is
std::string g_libraryFault;  // what the loader says, when it refuses
ino_t g_loaded = 0;          // the file the loader was handed

int Entry(const MailFilterRun*) {
    return 0;
}

TEST(MailModule, OnlyAModuleNoOneElseMayChangeIsLoaded) {
    constexpr uid_t kOtherUser = 4242;
    struct Case {
        const char* what;
        // Plants in the test's folder `t`, whose bin/ holds the program;
        // gives the path of the module that must be loaded, if any.
        std::function<std::string(const TempFolder& t)> plant;
        // '@' stands for the test's folder and '#' for the package's folder
        // in it; "" when loaded.
        const char* refusal;
        bool needsRoot;
    };
    // The package's folder as the program finds it from bin/.
    const std::string relative = FIXTARNEL_MODULE_FOLDER;
    ASSERT_EQ(relative.rfind("../", 0), 0u) << "the cases place the program in bin/ and the package's folder beside it";
    const std::string package = relative.substr(2);
    const std::string packaged = package + "/fixtarnel-mail.so";
    // A module at `at` under the test's folder, its folders made as a
    // package makes them.
    const auto module = [](const TempFolder& t, const std::string& at) {
        for (std::size_t slash = at.find('/', 1); slash != std::string::npos; slash = at.find('/', slash + 1))
            mkdir((t.path() + at.substr(0, slash)).c_str(), 0755);
        return t.Write(at.substr(1), {0x7f, 'E', 'L', 'F'});
    };
    const Case cases[] = {
        {"beside the program, as built",
         [&](const TempFolder& t) { return module(t, "/bin/fixtarnel-mail.so"); }, "", false},
        {"in the package's folder, as installed",
         [&](const TempFolder& t) { return module(t, packaged); }, "", false},
        {"nowhere", [](const TempFolder&) { return std::string(); },
         "neither '@/bin/fixtarnel-mail.so' nor '#/fixtarnel-mail.so' exists", false},
        {"a link beside the program, to a module in the package's folder",
         [&](const TempFolder& t) {
             const std::string target = module(t, packaged);
             symlink(target.c_str(), (t.path() + "/bin/fixtarnel-mail.so").c_str());
             return std::string();
         },
         "'@/bin/fixtarnel-mail.so' is a link", false},
        {"the package's folder a link",
         [&](const TempFolder& t) {
             module(t, packaged);
             rename((t.path() + package).c_str(), (t.path() + "/elsewhere").c_str());
             symlink((t.path() + "/elsewhere").c_str(), (t.path() + package).c_str());
             return std::string();
         },
         "'#' is a link", false},
        {"a module others may write",
         [&](const TempFolder& t) { chmod(module(t, "/bin/fixtarnel-mail.so").c_str(), 0646); return std::string(); },
         "'@/bin/fixtarnel-mail.so' may be written by others", false},
        {"a module in a folder its group may write",
         [&](const TempFolder& t) {
             module(t, packaged);
             chmod((t.path() + package).c_str(), 0775);
             return std::string();
         },
         "'#' may be written by others", false},
        {"a module of another user's",
         [&](const TempFolder& t) {
             chown(module(t, "/bin/fixtarnel-mail.so").c_str(), kOtherUser, kOtherUser);
             return std::string();
         },
         "'@/bin/fixtarnel-mail.so' belongs to uid 4242", true},
        {"a module in a folder of another user's",
         [&](const TempFolder& t) {
             module(t, packaged);
             chown((t.path() + package).c_str(), kOtherUser, kOtherUser);
             return std::string();
         },
         "'#' belongs to uid 4242", true},
        {"a folder in the module's place",
         [&](const TempFolder& t) { mkdir((t.path() + "/bin/fixtarnel-mail.so").c_str(), 0755); return std::string(); },
         "'@/bin/fixtarnel-mail.so' is no regular file", false},
        {"a file that is no library",
         [&](const TempFolder& t) {
             module(t, "/bin/fixtarnel-mail.so");
             g_libraryFault = "invalid ELF header";
             return std::string();
         },
         "'@/bin/fixtarnel-mail.so' cannot be loaded: invalid ELF header", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        SeamGuard seam;
        TempFolder t;
        ASSERT_EQ(mkdir((t.path() + "/bin").c_str(), 0755), 0);
        g_program = t.path() + "/bin/fixtarnel";
        g_libraryFault.clear();
        g_loaded = 0;
        platform::g_platform.programPath = [](char* path, std::size_t size) {
            std::snprintf(path, size, "%s", g_program.c_str());
            return true;
        };
        platform::g_platform.loadLibrary = [](platform::Handle file, const char* entry, char* whyNot,
                                              std::size_t size) -> void* {
            struct stat status;
            EXPECT_EQ(fstat(static_cast<int>(file), &status), 0);
            g_loaded = status.st_ino;
            EXPECT_STREQ(entry, kMailFilterEntry);
            std::snprintf(whyNot, size, "%s", g_libraryFault.c_str());
            return g_libraryFault.empty() ? reinterpret_cast<void*>(&Entry) : nullptr;
        };
        const std::string expected = c.plant(t);
        std::string whyNot;
        const MailFilterEntry entry = LoadMailFilter(whyNot);
        if (*c.refusal != '\0') {
            EXPECT_EQ(entry, nullptr);
            std::string refusal = c.refusal;
            for (std::size_t at; (at = refusal.find_first_of("@#")) != std::string::npos;)
                refusal.replace(at, 1, refusal[at] == '@' ? t.path() : t.path() + package);
            EXPECT_EQ(whyNot, refusal);
            continue;
        }
        EXPECT_EQ(entry, &Entry) << whyNot;
        // The very file checked was loaded.
        struct stat status;
        ASSERT_EQ(stat(expected.c_str(), &status), 0);
        EXPECT_EQ(g_loaded, status.st_ino);
    }
}

// The real loader refuses what is no library, saying why.
TEST(MailModule, TheLoaderRefusesWhatIsNoLibrary) {
    TempFolder t;
    const std::string path = t.Write("fixtarnel-mail.so", std::vector<unsigned char>(512, '#'));
    char whyNot[512] = {};
    const platform::Handle file = platform::g_platform.openTrustedFile(path.c_str(), whyNot, sizeof whyNot);
    ASSERT_NE(file, platform::kNoHandle) << whyNot;
    EXPECT_EQ(platform::g_platform.loadLibrary(file, kMailFilterEntry, whyNot, sizeof whyNot), nullptr);
    EXPECT_STREQ(whyNot, "invalid ELF header");
    platform::g_platform.close(file);
}

}  // namespace
