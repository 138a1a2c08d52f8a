/*
 * Makes a path absolute against the working folder, then resolves it by name alone. It splits the
 * path on '/' and keeps the names so far in one string that always starts with '/', so no link is
 * ever followed.
 */
#include "linux/shared/absolute_path.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "platform/platform.h"

std::string AbsolutePath(const char* path) {
    std::string joined;
    if (path[0] != '/') {
        char here[PATH_MAX];
        if (!platform::g_platform.workingFolder(here, sizeof here)) return path;  // a working folder since removed
        joined = here;
        joined += '/';
    }
    joined += path;
    std::string out;
    for (std::size_t start = 0; start < joined.size();) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string_view part(joined.data() + start, end - start);
        if (part == "..") {
            const std::size_t slash = out.rfind('/');
            // A ".." drops the last name, and at the root there is none to drop. For example
            // "/a/b/../c" builds "/a/b", then "/a", then "/a/c", and "/.." ends empty and returns
            // "/".
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}
