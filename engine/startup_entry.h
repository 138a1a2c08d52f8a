// The worm starts with Windows through one value of the machine-wide Run key.
#pragma once

// Deletes that value, whatever its type or data, and nothing else. Silent:
// a value that is absent, or a key the user may not change, is no error.
void RemoveStartupEntry();
