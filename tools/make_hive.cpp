// make_hive: writes a registry hive for tests and the benchmark, made from
// nothing: no hive from a real Windows installation is needed.
//
//   make_hive HIVE [--without-update] [--wow64] [--filler-mib=N] [--pending-in-logs]
//
// The Run key holds "update" between two neighbours (--without-update
// leaves it out); --wow64 adds the same Run key under WOW6432Node;
// --filler-mib adds about N MiB of other keys and values;
// --pending-in-logs marks the hive as Windows leaves it while changes wait
// in its transaction logs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hive_fixture.h"

int main(int argc, char** argv) {
    HiveContent content;
    const char* path = nullptr;
    bool understood = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--without-update") == 0) content.startupValue = false;
        else if (std::strcmp(argv[i], "--wow64") == 0) content.wow64 = true;
        else if (std::strcmp(argv[i], "--pending-in-logs") == 0) content.pendingInLogs = true;
        else if (std::strncmp(argv[i], "--filler-mib=", 13) == 0) content.fillerMiB = std::atoi(argv[i] + 13);
        else if (path == nullptr && argv[i][0] != '-') path = argv[i];
        else understood = false;
    }
    if (!understood || path == nullptr || content.fillerMiB < 0) {
        std::fputs("usage: make_hive HIVE [--without-update] [--wow64] [--filler-mib=N] [--pending-in-logs]\n",
                   stderr);
        return 2;
    }
    return MakeHive(path, content) ? 0 : 1;
}
