// The program's own modules, which only the modes that need them load,
// with the libraries they bring: found beside the program's own file, as
// only root or the user running it may have put them, and loaded through
// the very file that was checked.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/calls.h"
#include "platform/posix/trusted_paths.h"

namespace platform {

bool ProgramPath(char* path, std::size_t size) {
    const ssize_t length = readlink("/proc/self/exe", path, size);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    path[length] = '\0';
    return true;
}

Handle OpenTrustedFile(const char* path, char* whyNot, std::size_t size) {
    const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        RefusePath(whyNot, size, "cannot be reached", "/");
        return kNoHandle;
    }
    Handle opened;
    return WalkToTrustedFile(root, path, geteuid(), nullptr, &opened, whyNot, size) ? opened : kNoHandle;
}

void* LoadLibrary(Handle file, const char* entry, char* whyNot, std::size_t size) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", static_cast<int>(file));
    // Every symbol bound now: a module that does not fit this program is
    // refused here, not found out halfway through its work.
    void* library = dlopen(self, RTLD_NOW | RTLD_LOCAL);
    void* found = library != nullptr ? dlsym(library, entry) : nullptr;
    if (found == nullptr) {
        const char* error = dlerror();
        // The loader names the file by the path it was given, which says nothing.
        const std::size_t named = std::strlen(self);
        if (error != nullptr && std::strncmp(error, self, named) == 0 && std::strncmp(error + named, ": ", 2) == 0)
            error += named + 2;
        std::snprintf(whyNot, size, "%s", error != nullptr ? error : "no entry point");
        if (library != nullptr) dlclose(library);
    }
    return found;
}

}  // namespace platform
