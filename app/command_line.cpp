#include "app/command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// Exactly the six C-locale whitespace characters; bytes above 0x7F never
// separate arguments, whatever the code page.
bool IsSeparator(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One more slot than the splitting can ever fill: each argument after the
// first needs a run of whitespace before it.
std::size_t CountSlots(const char* text) {
    std::size_t runs = 0;
    bool inRun = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const bool separator = IsSeparator(*p);
        if (separator && !inRun) ++runs;
        inRun = separator;
    }
    return runs + 2;
}

char ToLowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

}  // namespace

void LowerAsciiInPlace(char* text) {
    for (char* p = text; *p != '\0'; ++p) *p = ToLowerAscii(*p);
}

char** SplitCommandLine(const char* commandLine, int* argumentCount) {
    const std::size_t slotCount = CountSlots(commandLine);
    const std::size_t textSize = std::strlen(commandLine) + 1;
    auto** slots = static_cast<char**>(std::malloc(slotCount * sizeof(char*) + textSize));
    if (slots == nullptr) {
        *argumentCount = 0;
        return nullptr;
    }
    char* write = reinterpret_cast<char*>(slots + slotCount);
    const char* read = commandLine;
    std::size_t count = 0;

    while (count < slotCount - 1) {
        slots[count] = write;
        while (IsSeparator(*read)) ++read;
        if (*read == '\0') break;

        bool inQuotes = false;
        for (;;) {
            bool copy = true;
            std::size_t backslashes = 0;
            while (*read == '\\') {
                ++backslashes;
                ++read;
            }
            if (*read == '"') {
                if (backslashes % 2 == 0) {
                    copy = false;
                    if (inQuotes && read[1] == '"') {
                        ++read;  // a doubled quote inside quotes is one literal quote
                        copy = true;
                    } else {
                        inQuotes = !inQuotes;
                    }
                }
                backslashes /= 2;
            }
            while (backslashes-- > 0) *write++ = '\\';

            if (*read == '\0' || (!inQuotes && IsSeparator(*read))) {
                *write++ = '\0';
                ++count;
                break;
            }
            if (copy) *write++ = *read;
            ++read;
        }
    }
    slots[count] = nullptr;
    *argumentCount = static_cast<int>(count);
    return slots;
}

BatchOptions ScanOptions(int argumentCount, char** arguments) {
    BatchOptions options;
    for (int i = 1; i < argumentCount; ++i) {
        char* argument = arguments[i];
        if (EqualsIgnoringAsciiCase(argument, "/silent", sizeof "/silent")) options.silent = true;
        if (EqualsIgnoringAsciiCase(argument, "/restart", sizeof "/restart")) options.restart = true;
        if (EqualsIgnoringAsciiCase(argument, "/log=", 5)) options.logPath = argument + 5;
        if (argument[0] != '/') options.targetPath = argument;
    }
    return options;
}
