// inflight_limit: how fast the disk can answer the per-file work of a scan
// when it is given many requests at once and no walk stands in the way.
// The file list is known in advance; THREADS threads take the files in
// turn and do what reference_walk does per file (open, read the head, the
// size and whole content only where a carrier could be, close).
//
//   inflight_limit LIST THREADS    LIST: the files' paths, each ended by NUL
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_file_work.h"

namespace {

bool IsCarrier(int fd) {
    unsigned char content[kExeCarrierSize + 1];
    return IsCarrierFloor(fd, content);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fputs("usage: inflight_limit LIST THREADS\n", stderr);
        return 2;
    }
    std::FILE* list = std::fopen(argv[1], "rb");
    if (list == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<std::string> paths(1);
    for (int c; (c = std::fgetc(list)) != EOF;) {
        if (c == '\0') paths.emplace_back();
        else paths.back() += static_cast<char>(c);
    }
    std::fclose(list);
    paths.pop_back();

    std::atomic<std::size_t> next{0};
    std::atomic<unsigned long> carriers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < std::atoi(argv[2]); ++i)
        threads.emplace_back([&] {
            for (std::size_t at; (at = next.fetch_add(1)) < paths.size();) {
                const int fd = open(paths[at].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                if (IsCarrier(fd)) ++carriers;
                close(fd);
            }
        });
    for (std::thread& thread : threads) thread.join();
    std::printf("%zu files, %lu carriers\n", paths.size(), carriers.load());
    return 0;
}
