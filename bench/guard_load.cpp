// guard_load: the writer's side of the guard's benchmark (bench/watch.sh).
//
//   guard_load latency FOLDER COUNT   writes COUNT carriers into FOLDER one
//                                     after another, each once the guard has
//                                     removed the one before, and prints the
//                                     microseconds from each close to its
//                                     removal, one a line
//   guard_load burst FOLDER FILES     writes FILES small files into new
//                                     folders under FOLDER, as an archive
//                                     unpacks, and prints the milliseconds
//                                     it took and the milliseconds of
//                                     processor time it used
//   guard_load hostile FOLDER         a hostile user outside the guarded
//                                     folder: makes a chain of 2,100 nested
//                                     folders (deeper than PATH_MAX) and a
//                                     flat folder under FOLDER, prints
//                                     "ready", then writes files round-robin
//                                     into 20 leaves at the chain's bottom,
//                                     into new folders there and into the
//                                     flat folder, until killed
//
// A removal is seen through inotify, so the wait costs no polling.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/forge.h"
#include "engine/signature.h"

namespace {

// A removal slower than this is a guard that missed the carrier.
constexpr int kGiveUpMilliseconds = 5000;
constexpr unsigned kFilesPerFolder = 100;
constexpr unsigned kFoldersPerFolder = 10;

std::int64_t Microseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Writes a file whole; `closing` gets the time right before its close, as
// the guard may act before close() has even returned.
bool WriteFile(const std::string& path, const unsigned char* bytes, std::size_t size, std::int64_t* closing = nullptr) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, bytes, size) == static_cast<ssize_t>(size);
    if (closing != nullptr) *closing = Microseconds();
    return close(fd) == 0 && written;
}

// Waits until inotify reports `name` deleted from the watched folder.
bool WaitForRemoval(int inotify, const char* name) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd ready = {inotify, POLLIN, 0};
        if (poll(&ready, 1, kGiveUpMilliseconds) <= 0) return false;
        const ssize_t got = read(inotify, events, sizeof events);
        if (got <= 0) return false;
        for (const char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if ((event->mask & IN_DELETE) != 0 && event->len > 0 && std::strcmp(event->name, name) == 0) return true;
            at += sizeof *event + event->len;
        }
    }
}

int Latency(const std::string& folder, long count) {
    const int inotify = inotify_init1(IN_CLOEXEC);
    if (inotify < 0 || inotify_add_watch(inotify, folder.c_str(), IN_DELETE) < 0) {
        std::perror("inotify");
        return 1;
    }
    std::vector<unsigned char> carrier(kExeCarrierSize);
    for (long i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < carrier.size(); ++b) carrier[b] = static_cast<unsigned char>(b * 7 + i);
        carrier[0] = 'M';
        carrier[1] = 'Z';
        ForgeChecksum(carrier.data(), static_cast<std::int32_t>(carrier.size()),
                      static_cast<std::int32_t>(carrier.size() - 4), kExeCarrierChecksum);
        const std::string name = "carrier-" + std::to_string(i) + ".exe";
        std::int64_t closing = 0;
        if (!WriteFile(folder + "/" + name, carrier.data(), carrier.size(), &closing)) {
            std::perror(name.c_str());
            return 1;
        }
        if (!WaitForRemoval(inotify, name.c_str())) {
            std::fprintf(stderr, "guard_load: %s was not removed within %d ms\n", name.c_str(), kGiveUpMilliseconds);
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(Microseconds() - closing));
    }
    return 0;
}

// Files of 200 bytes to 8 KB, a few of them programs (an "MZ" head), which
// the guard reads further than the rest.
int Burst(const std::string& root, long files) {
    std::vector<unsigned char> bytes(8192);
    std::uint64_t state = 1;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<unsigned char>(state >> 33);
    }
    const std::int64_t start = Microseconds();
    std::string folder;
    for (long i = 0; i < files; ++i) {
        if (i % kFilesPerFolder == 0) {
            const long index = i / kFilesPerFolder;
            folder = root + "/d" + std::to_string(index / kFoldersPerFolder);
            if (index % kFoldersPerFolder == 0 && mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                std::perror(folder.c_str());
                return 1;
            }
            folder += "/e" + std::to_string(index % kFoldersPerFolder);
            if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                std::perror(folder.c_str());
                return 1;
            }
        }
        const std::size_t size = 200 + static_cast<std::size_t>(i * 2654435761u % 8000);
        bytes[0] = i % 20 == 0 ? 'M' : 'x';
        bytes[1] = i % 20 == 0 ? 'Z' : 'y';
        const std::string path = folder + "/f" + std::to_string(i) + (i % 20 == 0 ? ".dll" : ".txt");
        if (!WriteFile(path, bytes.data(), size)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    const std::int64_t took = Microseconds() - start;
    struct rusage used;
    getrusage(RUSAGE_SELF, &used);
    const std::int64_t processor = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000 + used.ru_utime.tv_usec +
                                   used.ru_stime.tv_usec;
    std::printf("%lld %lld\n", static_cast<long long>(took / 1000), static_cast<long long>(processor / 1000));
    return 0;
}

constexpr int kChainDepth = 2100;
constexpr int kLeaves = 20;

int Hostile(const std::string& root) {
    int current = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; current >= 0 && depth < kChainDepth; ++depth) {
        mkdirat(current, "d", 0755);
        const int next = openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(current);
        current = next;
    }
    std::vector<int> leaves;
    for (int i = 0; current >= 0 && i < kLeaves; ++i) {
        const std::string name = "leaf" + std::to_string(i);
        mkdirat(current, name.c_str(), 0755);
        leaves.push_back(openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::string flatPath = root + "/flat";
    mkdir(flatPath.c_str(), 0755);
    const int flat = open(flatPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0 || flat < 0 || leaves.back() < 0) {
        std::perror("guard_load hostile");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    const unsigned char bytes[100] = {};
    char name[32];
    const auto write = [&](int folder, long number) {
        std::snprintf(name, sizeof name, "f%ld", number);
        const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, bytes, sizeof bytes);
            close(fd);
        }
    };
    for (long i = 0;; ++i) {
        write(leaves[static_cast<std::size_t>(i % kLeaves)], i % 100);
        write(flat, i % 1000);
        // A new folder at the bottom now and then: one the guard has not
        // met before.
        if (i % 50 == 0) {
            std::snprintf(name, sizeof name, "new%ld", i);
            if (mkdirat(current, name, 0755) == 0) {
                const int fresh = openat(current, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (fresh >= 0) {
                    write(fresh, 0);
                    close(fresh);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "latency") == 0) return Latency(argv[2], std::atol(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "burst") == 0) return Burst(argv[2], std::atol(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "hostile") == 0) return Hostile(argv[2]);
    std::fputs("usage: guard_load latency FOLDER COUNT | guard_load burst FOLDER FILES | guard_load hostile FOLDER\n",
               stderr);
    return 2;
}
