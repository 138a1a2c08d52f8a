#include "linux/mail_module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/platform.h"

using platform::g_platform;

namespace {

constexpr char kModuleName[] = "fixtarnel-mail.so";

// `folder` joined with the relative path `relative`, its ".." taken away
// from the folder: the program's path has no link left to climb out of.
std::string Joined(std::string folder, const char* relative) {
    for (const char* at = relative; *at != '\0';) {
        const char* end = std::strchr(at, '/');
        const std::string name(at, end != nullptr ? end : at + std::strlen(at));
        at = end != nullptr ? end + 1 : at + name.size();
        if (name == "..") {
            folder.erase(std::min(folder.rfind('/'), folder.size()));
        } else if (!name.empty() && name != ".") {
            folder += '/' + name;
        }
    }
    return folder;
}

}  // namespace

MailFilterEntry LoadMailFilter(std::string& whyNot) {
    char program[4096];
    if (!g_platform.programPath(program, sizeof program)) {
        whyNot = std::string("cannot tell where the program is: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string folder(program, std::strrchr(program, '/'));
    const std::string places[] = {folder + '/' + kModuleName,
                                  Joined(folder, FIXTARNEL_MODULE_FOLDER) + '/' + kModuleName};
    char why[512] = {};
    platform::Handle module = platform::kNoHandle;
    const std::string* place = places;
    // Only a module missing beside the program is looked for further: one
    // refused there is said so.
    for (; place != std::end(places); ++place) {
        module = g_platform.openTrustedFile(place->c_str(), why, sizeof why);
        if (module != platform::kNoHandle || errno != ENOENT || place + 1 == std::end(places)) break;
    }
    if (module == platform::kNoHandle) {
        whyNot = errno == ENOENT ? "neither '" + places[0] + "' nor '" + places[1] + "' exists" : why;
        return nullptr;
    }
    const auto entry = reinterpret_cast<MailFilterEntry>(g_platform.loadLibrary(module, kMailFilterEntry, why, sizeof why));
    g_platform.close(module);
    if (entry == nullptr) whyNot = "'" + *place + "' cannot be loaded: " + why;
    return entry;
}
