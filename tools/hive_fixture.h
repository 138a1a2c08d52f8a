// Registry hives made at test time, so that no hive from a real Windows
// installation is ever needed: a minimal empty hive written byte by byte
// from the documented regf layout, then filled through hivex.
#pragma once

#include <string>
#include <vector>

// A hive holding only its root key "ROOT", with its security cell (owner
// Administrators, full control for Administrators and SYSTEM, read for
// Everyone) and the class name "fixture": a 4 KiB base block with its
// checksum and one 4 KiB bin.
std::vector<unsigned char> EmptyHive();

struct HiveContent {
    bool startupValue = true;  // "update" in the Run key, beside a neighbour
    bool wow64 = false;        // the same Run key under WOW6432Node as well
    int fillerMiB = 0;         // about this many MiB more of keys and values
    bool pendingInLogs = false;  // as Windows leaves it with changes in its logs
};

// Writes EmptyHive() to `path` and fills it through hivex: the Run key of
// `content`, and a few other keys with values. False, after saying why on
// stderr, when it cannot.
bool MakeHive(const std::string& path, const HiveContent& content);
