// Datagrams to a local socket named by its path: how records reach the
// journal.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"

namespace platform {

Handle OpenDatagramSocket() {
    const int fd = Counted(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return fd < 0 ? kNoHandle : fd;
}

bool SendDatagram(Handle socket, const char* path, const char* bytes, std::size_t size) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::strcpy(address.sun_path, path);
    return sendto(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) >= 0;
}

}  // namespace platform
