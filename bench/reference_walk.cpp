// reference_walk: the least work a scan of a tree can do, as the yardstick
// for fixtarnel. Per folder: open, list, close. Per file: open, read the
// first 64 bytes, close; the size only for an admitted head, the whole
// content only at a carrier's exact size; a carrier is unlinked.
//
//   reference_walk FOLDER     prints the count of files and carriers
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "bench/floor_file_work.h"

namespace {

unsigned long g_files = 0;
unsigned long g_carriers = 0;

bool IsCarrier(int fd) {
    static unsigned char content[kExeCarrierSize + 1];
    return IsCarrierFloor(fd, content);
}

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
                const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                const bool carrier = IsCarrier(fd);
                close(fd);
                if (carrier && unlinkat(folder, name, 0) == 0) ++g_carriers;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: reference_walk FOLDER\n", stderr);
        return 2;
    }
    const int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        std::perror(argv[1]);
        return 2;
    }
    Walk(top);
    close(top);
    std::printf("%lu files, %lu carriers deleted\n", g_files, g_carriers);
    return g_carriers > 0 ? 1 : 0;
}
