// A child process that parses what others wrote (a registry hive from a
// disk that an infected machine wrote) gives up what it can first, so
// that a fault in the parser reaches nothing worth having.
#pragma once

#include <initializer_list>

// Whether this kernel offers Landlock, which confines file-system access.
bool HasLandlock();

// Confines the calling process for good, keeping only the descriptors
// `kept` (besides 0, 1 and 2): another user where the rights allow (root
// becomes nobody), no capabilities, no new privileges, a Landlock ruleset
// that grants no file-system access at all (where the kernel has
// Landlock; memfds reached through /proc/self/fd stay usable), and a
// seccomp filter that kills it for a call no parser needs (running a
// program, forking, sockets, tracing, mounting, changing names). False
// when a step that should have worked did not: the caller then exits.
bool ConfineThisProcess(std::initializer_list<int> kept);
