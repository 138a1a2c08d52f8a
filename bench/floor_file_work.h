// The least work a scan can do for one open file, shared by the
// benchmark's yardsticks: read the head; the size only for an admitted
// head; the whole content only at a carrier's exact size.
#pragma once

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
