// Rights a process of this program gives up before it runs or parses what
// others control.
#pragma once

namespace platform {

// Clears every capability this process holds, ambient ones included; only
// what is held is dropped, since a service's own filter may refuse capset
// (systemd's ~@privileged) to a process that holds nothing anyway. Only
// system calls: safe between a fork and an exec.
bool DropCapabilities();

}  // namespace platform
