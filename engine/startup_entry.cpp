#include "engine/startup_entry.h"

#include "platform/platform.h"

void RemoveStartupEntry() {
    platform::g_platform.deleteMachineValue("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "update");
}
