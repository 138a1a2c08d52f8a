// The restart after a batch scan, the last thing a batch run does.
#pragma once

// Shows "Error while shutting down" and ends the process with `exitStatus`.
[[noreturn]] void FailShutdown(int exitStatus);

// Gets the right to restart the machine and asks the system to restart.
// Returns once the request was accepted; on any failure it calls
// FailShutdown(failureStatus) instead, so nothing after the failed step runs.
void RestartComputer(int failureStatus);
