// inflight_limit: how fast the disk can answer the per-file work of a scan
// when it is given many requests at once and no walk stands in the way.
// The file list is known in advance; THREADS threads take the files in
// turn and do what reference_walk does per file (open, read the head, the
// size and whole content only where a carrier could be, close; with
// --size-first, the size first and the rest only at a carrier's size).
//
//   inflight_limit [--size-first] LIST THREADS    LIST: the files' paths, each ended by NUL
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_file_work.h"

int main(int argc, char** argv) {
    const bool sizeFirst = argc == 4 && std::strcmp(argv[1], "--size-first") == 0;
    const int threadCount = argc >= 3 ? std::atoi(argv[argc - 1]) : 0;
    if (argc != (sizeFirst ? 4 : 3) || threadCount < 1) {
        std::fputs("usage: inflight_limit [--size-first] LIST THREADS\n", stderr);
        return 2;
    }
    const char* listPath = argv[argc - 2];
    std::FILE* list = std::fopen(listPath, "rb");
    if (list == nullptr) {
        std::perror(listPath);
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
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&] {
            unsigned char content[kExeCarrierSize + 1];
            for (std::size_t at; (at = next.fetch_add(1)) < paths.size();)
                if (IsCarrierAt(AT_FDCWD, paths[at].c_str(), sizeFirst, content)) ++carriers;
        });
    for (std::thread& thread : threads) thread.join();
    std::printf("%zu files, %lu carriers\n", paths.size(), carriers.load());
    return 0;
}
