#include "linux/shared/stop_signal.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void NoteStopSignal(int signal) {
    g_stopSignal = signal;
}

}  // namespace

// The handler resets itself, so that a second signal ends the process at
// once. Interrupted reads are restarted rather than taken for unreadable
// files.
void CatchStopSignals() {
    struct sigaction action = {};
    action.sa_handler = NoteStopSignal;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int StopSignal() {
    return g_stopSignal.load(std::memory_order_relaxed);
}
