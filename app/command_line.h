// The Windows program's command line: lower-casing, splitting by the
// system's quoting rules, and the options of the batch face.
#pragma once

struct BatchOptions {
    bool silent = false;
    bool restart = false;
    char* logPath = nullptr;     // after "/log=", possibly empty; null when absent
    char* targetPath = nullptr;  // the last argument not starting with "/"
};

// Lower-cases the ASCII letters of `text` in place; no other byte changes.
void LowerAsciiInPlace(char* text);

// Splits `commandLine` into arguments. Returns one block holding the
// pointer slots (ended by a null slot) followed by the arguments' texts;
// it is never released, the options point into it. Null when it cannot be
// allocated.
char** SplitCommandLine(const char* commandLine, int* argumentCount);

// Gathers the options from arguments 1 to count - 1; argument 0 is the
// program's own name.
BatchOptions ScanOptions(int argumentCount, char** arguments);
