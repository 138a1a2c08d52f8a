// How names and counts stand in the rows and sentences a person reads.
#pragma once

#include <cstdio>
#include <string>

#include "linux/shared/escaped_name.h"

// How a listing writes its rows: names escaped and each row ended by a
// line feed; or, with -z for scripts, names as they are and each row ended
// by a NUL. A terminal always gets escaped names.
class RowStyle {
public:
    RowStyle() = default;
    RowStyle(std::FILE* rows, bool zeroEnded);

    std::string Name(const char* name) const { return m_rawNames ? std::string(name) : EscapedName(name); }
    std::string Name(const std::string& name) const { return Name(name.c_str()); }
    char end() const { return m_end; }

private:
    bool m_rawNames = false;
    char m_end = '\n';
};

// "100,000": grouped by thousands whatever the locale, as a count reads
// best in a sentence.
std::string GroupedCount(long long count);
