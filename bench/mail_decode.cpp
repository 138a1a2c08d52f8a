// The mail filter's own decoding, without the MTA, the protocol or the
// judging child: every message of a corpus folder judged in this process,
// several rounds, on one core. Prints the bytes judged per second of
// processor time and what was found.
//
//   mail_decode FOLDER [ROUNDS]
#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/mail/message_check.h"

namespace {

double ProcessorSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: mail_decode FOLDER [ROUNDS]\n", stderr);
        return 2;
    }
    const int rounds = argc == 3 ? std::atoi(argv[2]) : 3;
    std::vector<std::string> messages;
    DIR* folder = opendir(argv[1]);
    if (folder == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(std::string(argv[1]) + "/" + entry->d_name, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        messages.push_back(content.str());
    }
    closedir(folder);
    StartMessageChecks();
    const MailLimits limits;
    unsigned long long bytes = 0, carriers = 0, decoded = 0;
    const double start = ProcessorSeconds();
    for (int round = 0; round < rounds; ++round)
        for (const std::string& message : messages) {
            const MessageCheck check = CheckMessage(message.data(), message.size(), limits);
            bytes += message.size();
            carriers += check.carriers.size();
            decoded += check.decodedBytes;
        }
    const double seconds = ProcessorSeconds() - start;
    std::printf("%zu messages x %d rounds: %.1f MB in %.2f s of processor: %.0f MB/s a core; "
                "%.1f MB decoded; %llu carriers a round\n",
                messages.size(), rounds, bytes / 1e6, seconds, bytes / 1e6 / seconds, decoded / 1e6,
                carriers / static_cast<unsigned long long>(rounds));
    return 0;
}
