// reference_walk: the least work a scan of a tree can do, as the yardstick
// for fixtarnel. Per folder: open, list, close. Per file: open, read the
// first 64 bytes, close; the size only for an admitted head, the whole
// content only at a carrier's exact size; a carrier is unlinked. With
// --size-first, each file's size is asked through its folder first, and
// only a file of a carrier's size is opened.
//
//   reference_walk [--size-first] FOLDER    prints the count of files and carriers
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/floor_file_work.h"

namespace {

unsigned long g_files = 0;
unsigned long g_carriers = 0;
bool g_sizeFirst = false;
unsigned char g_content[kExeCarrierSize + 1];

void Walk(int folder) {
    alignas(dirent64) char entries[4096];
    for (;;) {
        const ssize_t got = getdents64(folder, entries, sizeof entries);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (entry->d_type == DT_DIR) {
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                const int sub = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                Walk(sub);
                close(sub);
            } else if (entry->d_type == DT_REG) {
                ++g_files;
                if (IsCarrierAt(folder, name, g_sizeFirst, g_content) && unlinkat(folder, name, 0) == 0)
                    ++g_carriers;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_sizeFirst = argc == 3 && std::strcmp(argv[1], "--size-first") == 0;
    if (argc != (g_sizeFirst ? 3 : 2)) {
        std::fputs("usage: reference_walk [--size-first] FOLDER\n", stderr);
        return 2;
    }
    const char* folder = argv[argc - 1];
    const int top = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        std::perror(folder);
        return 2;
    }
    Walk(top);
    close(top);
    std::printf("%lu files, %lu carriers deleted\n", g_files, g_carriers);
    return g_carriers > 0 ? 1 : 0;
}
