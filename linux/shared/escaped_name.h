// How a name that others choose stands in a line of text: files' names,
// and the workstations and users that clients claim.
#pragma once

#include <string>

// A file name as a row holds it, so that no name can add a row or move a
// terminal's cursor: a backslash becomes "\\", LF, CR and TAB "\n", "\r"
// and "\t", and every other control character "\xNN" (two lower-case hex
// digits). Every other byte stays as it is.
std::string EscapedName(const char* name);
