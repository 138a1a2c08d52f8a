// The depth-first folder walk both faces scan with.
#pragma once

#include <string>

#include "platform/platform.h"

struct WalkActions {
    // Called for every file, one at a time; `file` is valid for the call.
    void (*handleFile)(void* context, platform::FileRef& file);
    // Asked before every entry; true ends the walk at every level.
    bool (*shouldStop)(void* context);
    // Asked of every folder once it is open, the walked folder itself
    // (with a null `name`) included, with its path as the walk joins it;
    // false leaves it unwalked. Null enters every folder.
    bool (*enterFolder)(void* context, platform::Folder* folder, const char* name, const char* path);
    void* context;
    // Told of each folder that could not be opened or listed to its end,
    // with the errno that stopped it; a folder the platform declines to
    // enter (a kernel file system) is no failure. Null ignores them.
    void (*folderUnreadable)(void* context, const char* path, int error) = nullptr;
};

// "." and "..", which every listing holds and no walk enters.
bool IsDotOrDotDot(const char* name);

// Appends `name` to the folder path in `path` as the walk joins them: with
// one separator (on POSIX only where none ends the path already).
void AppendName(std::string& path, const char* name);

// Visits every file under `folderPath` in pre-order, entering each
// subfolder as it comes up. A link to a folder is never entered; which
// other entries are skipped is the platform's call (on Linux links to
// files, devices, FIFOs and sockets; Windows hands on every file). See
// platform::kCutTrailingSeparator for what happens to the caller's string.
void WalkFolder(char* folderPath, const WalkActions& actions);

// The same walk from a folder the caller has already opened, named
// `folderPath` in the paths handed on; `top` is closed like every other.
void WalkOpenFolder(platform::Folder* top, const char* folderPath, const WalkActions& actions);
