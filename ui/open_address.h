// Opening a web address in the user's browser, and explaining a failure.
#pragma once

#include <windows.h>

// Opens `address` through the shell's "open", else through the open
// command that the registry names for ".htm" files. Above 32 is success;
// 32 or less is the failure code of the last attempt (the shell's when the
// fallback cannot run at all).
int LaunchAddress(const char* address, int showCommand);

// Copies the default value of `root`\`subkey` into `output` (260 bytes;
// it may be `subkey` itself). Returns the error of opening the key, else
// 0; a value that cannot be read into 260 bytes gives an empty string.
LONG ReadKeyDefault(HKEY root, const char* subkey, char* output);

// The exclamation box explaining a failure code of LaunchAddress,
// captioned with the program's name.
void ShowOpenError(int code);
