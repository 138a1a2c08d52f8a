// --list-quarantine and --restore: what the quarantine holds, and putting
// its items back. Rows go to `rows`, one per item; with a JSON report one
// ECS object per item as well, and with a journal one record per restore.
#pragma once

#include <cstdio>
#include <vector>

#include "linux/reports/row_text.h"

class JsonReport;
class SystemJournal;

// Prints "ID<TAB>TAKEN<TAB>THREAT<TAB>ORIGINAL PATH" per item, oldest
// first, in `style`; 0, or 2 when the quarantine cannot be read.
int ListQuarantine(const char* quarantinePath, std::FILE* rows, const RowStyle& style, JsonReport* json);

// What --restore was asked: from which quarantine, the items (by id or
// original path) or all of them, and a folder to put them in instead of
// their places.
struct RestoreOrder {
    const char* quarantinePath = nullptr;
    const std::vector<char*>* asked = nullptr;
    bool all = false;
    const char* into = nullptr;
};

// Restores each item asked for, or every item; each refusal says why and
// leaves its item. 0 when every item was restored, 2 when any was refused.
int RestoreItems(const RestoreOrder& order, std::FILE* rows, const RowStyle& style, JsonReport* json,
                 SystemJournal* journal);
