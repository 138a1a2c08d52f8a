// The interactive scan in a Linux terminal: each infected or unreadable
// file's rows on stdout as they are found, a status line on stderr while
// stderr is a terminal, and Ctrl-C ending the scan after the file in hand.
#pragma once

#include <cstdint>

struct TerminalScanResult {
    std::int32_t infected = 0;
    bool interrupted = false;  // Ctrl-C ended the scan early
};

TerminalScanResult RunTerminalScan(char* targetPath);
