// event_sink: the yardstick of the guard's burst benchmark. It asks the
// kernel for the same events as the guard, on the same file system, and
// reads them as the guard does, a batch a millisecond, but judges nothing:
// what a burst's writer loses to it is the kernel's own cost of reporting.
//
//   event_sink FOLDER    (until SIGTERM; says "watching" once marked)
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: event_sink FOLDER\n", stderr);
        return 2;
    }
    // The records the guard asks for: folder and name, and the target's own handle.
    const int events = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
    if (events < 0 || fanotify_mark(events, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                    FAN_CLOSE_WRITE | FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD, argv[1]) != 0) {
        std::perror("event_sink");
        return 1;
    }
    std::fputs("watching\n", stderr);
    alignas(fanotify_event_metadata) static char batch[64 * 1024];
    const struct timespec gather = {0, 1000000};
    for (;;) {
        pollfd ready = {events, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) return 1;
        while (read(events, batch, sizeof batch) > 0) {
        }
        nanosleep(&gather, nullptr);
    }
}
