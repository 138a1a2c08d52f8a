// How names and counts stand in the rows and sentences a person reads.
#pragma once

#include <string>

// A path as a terminal may show it: control characters, which could move
// the cursor or recolour the screen, become '?'.
std::string Printable(const char* text);

// "100,000": grouped by thousands whatever the locale, as a count reads
// best in a sentence.
std::string GroupedCount(long long count);
