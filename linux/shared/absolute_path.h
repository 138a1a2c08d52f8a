// A path as reports and rules compare it: absolute, worked out by name.
#pragma once

#include <string>

// `path` made absolute against the working folder when it does not begin
// with '/', with doubled slashes, "." and ".." worked out by name, not by
// following links: it names what was given, as the user typed it.
std::string AbsolutePath(const char* path);
