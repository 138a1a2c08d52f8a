// The depth-first folder walk both faces scan with.
#pragma once

#include "platform/platform.h"

struct WalkActions {
    // Called for every file, one at a time; `file` is valid for the call.
    void (*handleFile)(void* context, platform::FileRef& file);
    // Asked before every entry; true ends the walk at every level.
    bool (*shouldStop)(void* context);
    void* context;
};

// Visits every file under `folderPath` in pre-order, entering each
// subfolder as it comes up. Links and other special entries are neither
// entered nor handed on. See platform::kCutTrailingSeparator for what
// happens to the caller's string.
void WalkFolder(char* folderPath, const WalkActions& actions);
