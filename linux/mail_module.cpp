/*
 * Looks for the mail filter's module beside the program, then in the configured module folder
 * derived from the program's path. It opens the module through the platform's trusted-file check
 * and takes its entry point; any failure gives null and a reason.
 */
#include "linux/mail_module.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "linux/shared/absolute_path.h"
#include "platform/platform.h"

using platform::g_platform;

namespace {

constexpr char kModuleName[] = "fixtarnel-mail.so";

}  // namespace

MailFilterEntry LoadMailFilter(std::string& whyNot) {
    char program[4096];
    if (!g_platform.programPath(program, sizeof program)) {
        whyNot = std::string("cannot tell where the program is: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string folder(program, std::strrchr(program, '/'));
    const std::string places[] = {folder + '/' + kModuleName,
                                  AbsolutePath((folder + '/' + FIXTARNEL_MODULE_FOLDER).c_str()) + '/' + kModuleName};
    char why[512] = {};
    platform::Handle module = platform::kNoHandle;
    const std::string* place = places;
    // Only a module missing beside the program is looked for further: one
    // refused there is said so.
    for (; place != std::end(places); ++place) {
        module = g_platform.openTrustedFile(place->c_str(), why, sizeof why);
        // The loop stops on success, on any error but ENOENT, or at the last place, so `place`
        // then names the path last tried.
        if (module != platform::kNoHandle || errno != ENOENT || place + 1 == std::end(places)) break;
    }
    if (module == platform::kNoHandle) {
        // errno still holds the last attempt's error; ENOENT there means both places were missing.
        whyNot = errno == ENOENT ? "neither '" + places[0] + "' nor '" + places[1] + "' exists" : why;
        return nullptr;
    }
    const auto entry = reinterpret_cast<MailFilterEntry>(g_platform.loadLibrary(module, kMailFilterEntry, why, sizeof why));
    g_platform.close(module);
    if (entry == nullptr) whyNot = "'" + *place + "' cannot be loaded: " + why;
    return entry;
}
