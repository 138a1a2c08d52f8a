#include "app/restart.h"

#include <cstdlib>

#include "platform/platform.h"

void FailShutdown(int exitStatus) {
    platform::g_platform.showMessage("Error while shutting down", "ERROR");
    platform::g_platform.endProcess(exitStatus);
    std::abort();  // endProcess does not return; if it ever did, nothing may follow a failure
}

void RestartComputer(int failureStatus) {
    // The 9x family has no privileges to enable: any program may restart
    // it, and its token calls fail as unsupported.
    if (!platform::g_platform.isWindows9x() && !platform::g_platform.enableRestartRight())
        FailShutdown(failureStatus);
    if (!platform::g_platform.requestRestart()) FailShutdown(failureStatus);
}
