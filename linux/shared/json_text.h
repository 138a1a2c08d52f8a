// JSON text for the report: strings escaped, and file names, which on
// Linux are bytes rather than text, kept exact.
#pragma once

#include <cstddef>
#include <string>

// True when `text` is well-formed UTF-8: no stray or overlong sequence,
// no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(const char* text, std::size_t length);

std::string Base64(const char* bytes, std::size_t length);

// Appends `text` as a JSON string; each byte that is not part of valid
// UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, const char* text);

// Appends "key":"path" and, when the path is not valid UTF-8 and so could
// not be shown exactly, "key_base64":"<its bytes>" after it.
void AppendPathMembers(std::string& out, const char* key, const char* path);
