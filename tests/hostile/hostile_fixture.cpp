#include "tests/hostile/hostile_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/forge.h"
#include "engine/signature.h"

Bytes MakeCarrier(std::uint32_t size, std::uint32_t seed) {
    Bytes content(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : content) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    std::memcpy(content.data(), size == kExeCarrierSize ? "MZ" : "'I", 2);
    const std::uint32_t checksum = size == kExeCarrierSize ? kExeCarrierChecksum : kVbsCarrierChecksum;
    ForgeChecksum(content.data(), static_cast<std::int32_t>(size), 100, checksum);
    return content;
}

void WriteBytes(const std::string& path, const Bytes& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

Bytes ReadBytes(const std::string& path) {
    Bytes content;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return content;
    unsigned char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) content.insert(content.end(), chunk, chunk + got);
    close(fd);
    return content;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

ScratchTree::ScratchTree(const char* base) {
    const char* tmp = base != nullptr ? base : std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fixtarnel-hostile.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
}

ScratchTree::~ScratchTree() {
    // rm walks relative to open folders, so trees deeper than PATH_MAX go too.
    const std::string command = "rm -rf '" + root_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root_.c_str());
}

int ScanJobs() {
    const char* jobs = std::getenv("FIXTARNEL_TEST_JOBS");
    return jobs != nullptr ? std::atoi(jobs) : 1;
}

ScanOutcome ScanTree(const std::string& folder) {
    ScanOutcome outcome;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::vector<char> target(folder.begin(), folder.end());
    target.push_back('\0');
    LogReport log(open_memstream(&buffer, &size), "Run in a hostile tree");
    ScanSettings settings;
    settings.jobs = ScanJobs();
    outcome.totals = ScanTargets({{target.data(), true}}, settings, {&log});
    log.Close();
    outcome.log.assign(buffer, size);
    std::free(buffer);
    return outcome;
}
