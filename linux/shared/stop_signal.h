// SIGINT and SIGTERM stop a scan after the files in hand, so that no file
// is ever half handled.
#pragma once

// From now on, the first SIGINT or SIGTERM is only noted; a second one
// ends the process at once.
void CatchStopSignals();

// The signal that asked the scan to stop, or 0.
int StopSignal();
