/*
 * Records which stop signal arrived, through a hook the platform installs, so the scan can ask
 * later whether to stop; a lock-free atomic holds it because a signal handler writes it.
 */
#include "linux/shared/stop_signal.h"

#include <atomic>

#include "platform/platform.h"

namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void NoteStopSignal(int signal) {
    g_stopSignal = signal;
}

}  // namespace

void CatchStopSignals() {
    platform::g_platform.onStopSignals(NoteStopSignal);
}

int StopSignal() {
    return g_stopSignal.load(std::memory_order_relaxed);
}
