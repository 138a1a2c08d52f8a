// --list-quarantine and --restore: what the quarantine holds, and putting
// its items back. Rows go to `rows`, one per item; with a JSON report one
// ECS object per item as well, and with a journal one record per restore.
#pragma once

#include <cstdio>

#include "linux/options.h"

class JsonReport;
class SystemJournal;

// Prints "ID<TAB>TAKEN<TAB>THREAT<TAB>ORIGINAL PATH" per item, oldest
// first; 0, or 2 when the quarantine cannot be read.
int ListQuarantine(const Options& options, std::FILE* rows, JsonReport* json);

// Restores each item named (by its id or original path), or every item;
// each refusal says why and leaves its item. 0 when every item was
// restored, 2 when any was refused.
int RestoreItems(const Options& options, std::FILE* rows, JsonReport* json, SystemJournal* journal);
