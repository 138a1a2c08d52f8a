// A call short of descriptors waits for one that another call holds, and
// that holds after many handles went through the seam and back: the
// journal's socket, pidfds and report files are counted like the scan's
// own files, or a later shortage would find nothing to wait for.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hostile_fixture.h"

using platform::g_platform;
using platform::kNoHandle;

namespace {

// The number the next descriptor would get: a limit at it leaves none.
int LowestFreeDescriptor() {
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    return probe;
}

TEST(DescriptorShortage, WaitsForAHeldDescriptorAfterHandlesCameBack) {
    for (int i = 0; i < 50; ++i) {
        const platform::Handle socket = g_platform.openDatagramSocket();
        ASSERT_NE(socket, kNoHandle);
        g_platform.close(socket);
    }
    ScratchTree scratch;
    const std::string heldPath = scratch / "held", wantedPath = scratch / "wanted";
    WriteBytes(heldPath, Bytes(16, 'x'));
    WriteBytes(wantedPath, Bytes(16, 'y'));
    platform::FileRef held, wanted;
    held.path = held.name = heldPath.c_str();
    wanted.path = wanted.name = wantedPath.c_str();
    const platform::Handle heldFile = g_platform.openForReading(held);
    ASSERT_NE(heldFile, kNoHandle);

    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit none = {static_cast<rlim_t>(LowestFreeDescriptor()), limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::thread holder([heldFile] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_platform.close(heldFile);
    });
    const auto began = std::chrono::steady_clock::now();
    const platform::Handle wantedFile = g_platform.openForReading(wanted);
    const auto waited = std::chrono::steady_clock::now() - began;
    holder.join();
    setrlimit(RLIMIT_NOFILE, &limit);

    ASSERT_NE(wantedFile, kNoHandle) << "the shortage failed at once: " << std::strerror(errno);
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    g_platform.close(wantedFile);
}

}  // namespace
