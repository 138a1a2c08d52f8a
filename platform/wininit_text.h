// The [rename] section of wininit.ini, which the 9x family carries out at
// its next start before any program runs. Each line reads
// "Destination=Source"; a deletion is "NUL=<path>", one line per file.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Adds the line "NUL=<path>" to the [rename] section of the file's `text`,
// after the section's last line, or a new section at the end when there is
// none. Every other line stays as it was; the new ones end in CR LF. False,
// with `text` unchanged, when the section already deletes `path` (compared
// without regard to case, as Windows compares paths).
bool AddWininitDeletion(std::string& text, std::string_view path);

}  // namespace platform
