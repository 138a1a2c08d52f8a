#include "linux/test_samples_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/test_samples.h"
#include "engine/walk.h"

namespace {

// Writes `size` bytes to `path`, a regular file created or emptied here;
// null on success, else why not. A link is not followed and nothing but a
// regular file is written to: what stands at that name in someone else's
// folder may point anywhere, and a FIFO there would block.
const char* WriteRegularFile(const char* path, const unsigned char* bytes, std::size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    const char* error = nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0) error = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) error = "not a regular file";
    else if (ftruncate(fd, 0) != 0) error = std::strerror(errno);
    for (std::size_t done = 0; error == nullptr && done < size;) {
        const ssize_t got = write(fd, bytes + done, size - done);
        if (got > 0) done += static_cast<std::size_t>(got);
        else if (got == 0) error = "nothing written";
        else if (errno != EINTR) error = std::strerror(errno);
    }
    if (close(fd) != 0 && error == nullptr) error = std::strerror(errno);
    return error;
}

}  // namespace

bool WriteTestSampleFiles(const char* folder) {
    for (const TestSample& sample : kTestSamples) {
        std::string path = folder;
        AppendName(path, sample.fileName);
        std::vector<unsigned char> bytes(sample.size);
        BuildTestSample(sample, bytes.data());
        if (const char* error = WriteRegularFile(path.c_str(), bytes.data(), bytes.size())) {
            std::fprintf(stderr, "fixtarnel: cannot write '%s': %s\n", path.c_str(), error);
            return false;
        }
    }
    return true;
}
