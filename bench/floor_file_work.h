// The least work a scan can do for one file, shared by the benchmark's
// yardsticks. Open and read: read the head; the size only for an admitted
// head; the whole content only at a carrier's exact size. Size first: ask
// the size without opening, and open only a regular file of a carrier's
// size, then do the same.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/signature.h"

// `content` holds at least kExeCarrierSize + 1 bytes.
inline bool IsCarrierFloor(int fd, unsigned char* content) {
    if (read(fd, content, 64) < 2) return false;
    if (!((content[0] == 'M' && content[1] == 'Z') || (content[0] == '\'' && content[1] == 'I'))) return false;
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    const std::uint32_t expected = info.st_size == kExeCarrierSize   ? kExeCarrierChecksum
                                   : info.st_size == kVbsCarrierSize ? kVbsCarrierChecksum
                                                                     : 0;
    if (expected == 0) return false;
    const auto size = static_cast<std::int32_t>(info.st_size);
    return pread(fd, content, size + 1, 0) == size && ComputeChecksum(content, size) == expected;
}

// `name` within the open folder `folder` (AT_FDCWD for a whole path).
inline bool IsCarrierAt(int folder, const char* name, bool sizeFirst, unsigned char* content) {
    if (sizeFirst) {
        struct stat info;
        if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            !HasCarrierSize(static_cast<std::uint64_t>(info.st_size)))
            return false;
    }
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool carrier = IsCarrierFloor(fd, content);
    close(fd);
    return carrier;
}
