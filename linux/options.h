// fixtarnel's command line, read the GNU way: options anywhere among the
// paths, long options with '=' or a separate argument, "--" ending them.
#pragma once

#include <vector>

#include "linux/mail/milter_settings.h"

// Files in flight at once by default: a cold disk answers many requests
// far faster than one at a time.
constexpr int kDefaultJobs = 16;
constexpr int kMaxJobs = 256;

struct Options {
    bool help = false;
    bool version = false;
    bool writeTestSamples = false;

    bool silent = false;
    bool dryRun = false;
    bool restart = false;
    bool watch = false;
    const char* smbStatus = nullptr;  // null: the distribution's smbstatus
    bool oneFileSystem = false;
    const char* logPath = nullptr;
    bool json = false;
    const char* jsonPath = nullptr;  // null: standard output
    const char* quarantinePath = nullptr;
    char* windowsDisk = nullptr;  // the root of a Windows disk whose registry is cleaned too
    std::vector<const char*> excludedFolders;  // glob patterns for folder names or paths
    int jobs = kDefaultJobs;
    bool journal = false;  // send each finding to the systemd journal as well
    bool zeroEnded = false;  // -z: listing rows ended by NUL, names as they are
    const char* listQuarantine = nullptr;  // the quarantine to list
    const char* restoreFrom = nullptr;     // the quarantine to restore from
    const char* restoreTo = nullptr;       // a folder to restore into instead
    bool restoreAll = false;
    std::vector<char*> paths;  // for --restore: item ids or original paths

    // Which paths, and which of their files, as an administrator's scripts name them.
    std::vector<const char*> excludedFiles;  // glob patterns for file names
    const char* filesFrom = nullptr;   // a list of paths, one a line; "-" standard input
    const char* files0From = nullptr;  // a list of paths, each ended by a NUL
    bool noSummary = false;            // the listing without its closing words
    MilterSettings milter;     // --milter=SOCKET and what only it takes
};

extern const char kUsage[];

// Reads argv into `options`. On a bad command line it prints what is wrong
// and where to look on stderr, and is false.
bool ParseOptions(int argc, char** argv, Options& options);
