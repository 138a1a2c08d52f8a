// The parts of opening a web address that are text handling only: the
// command line of the browser fallback and the failure explanations.
#pragma once

#include <cstddef>
#include <string>

// Buffers of the browser fallback: a registry value contributes at most
// kMaxRegistryText - 1 characters, and an address at most kMaxAddressChars,
// so the command buffer always holds the cut command, a blank, the address
// and the terminator.
constexpr std::size_t kMaxRegistryText = 260;
constexpr std::size_t kMaxAddressChars = 259;
constexpr std::size_t kCommandBufferSize = 520;

// Tells whether a byte opens a double-byte character in the ANSI code page.
using LeadBytePredicate = bool (*)(unsigned char byte);

// The first "\"%1\"" that begins on a character boundary of `text`, or
// nullptr.
const char* FindQuotedPlaceholder(const char* text, LeadBytePredicate isLeadByte);

// Turns the class's open command in `command` (a buffer of `capacity`
// bytes) into the command that opens `address`: cut at the quoted
// placeholder, else at the first bare "%1" (whatever precedes it stays,
// blank included), then a blank and the address appended. False, with the
// buffer untouched, when there is no command to run, when the address is
// longer than kMaxAddressChars or when the result would not fit.
bool AssembleOpenCommand(char* command, std::size_t capacity, const char* address,
                         LeadBytePredicate isLeadByte);

// "Can't open link:\n\n" followed by what the failure code of an open
// means.
std::string OpenErrorMessage(int code);
