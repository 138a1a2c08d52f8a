// Fuzzes the Windows command line's splitting and option scan. Each input
// is used twice:
//  - as a command line: the split stays inside its block (AddressSanitizer
//    sees any byte read or written outside), fills fewer slots than it
//    sized, and every argument and option points into its text area;
//  - as an argument vector (arguments separated by NUL bytes): quoted by
//    the Windows rules and split again, it comes back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}

bool IsWhitespace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::size_t SlotCount(const std::string& text) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (IsWhitespace(text[i]) && (i == 0 || !IsWhitespace(text[i - 1]))) ++runs;
    return runs + 2;
}

void CheckSplit(const std::string& commandLine) {
    // A block of its own, so that a read past the terminator is caught.
    char* text = static_cast<char*>(std::malloc(commandLine.size() + 1));
    std::memcpy(text, commandLine.c_str(), commandLine.size() + 1);
    LowerAsciiInPlace(text);

    int count = -1;
    char** arguments = SplitCommandLine(text, &count);
    Require(arguments != nullptr, "the block is allocated");
    const std::size_t slots = SlotCount(commandLine);
    Require(count >= 0 && static_cast<std::size_t>(count) < slots, "argument count below the slot count");
    Require(arguments[count] == nullptr, "a null slot ends the arguments");

    const char* area = reinterpret_cast<const char*>(arguments + slots);
    const char* areaEnd = area + commandLine.size() + 1;
    const char* previousEnd = area;
    for (int i = 0; i < count; ++i) {
        Require(arguments[i] >= previousEnd && arguments[i] < areaEnd, "arguments packed in order in the area");
        previousEnd = arguments[i] + std::strlen(arguments[i]) + 1;
        Require(previousEnd <= areaEnd, "each argument ends inside the area");
    }

    const BatchOptions options = ScanOptions(count, arguments);
    for (const char* path : {options.logPath, options.targetPath})
        Require(path == nullptr || (path >= area && path < areaEnd), "option paths point into the area");
    std::free(arguments);
    std::free(text);
}

// The quoting that Windows programs apply when they build a command line:
// backslashes are doubled only before a quote, quotes are escaped.
std::string Quote(const std::string& argument, bool always) {
    bool needed = argument.empty();
    for (char c : argument) needed |= IsWhitespace(c) || c == '"';
    if (!needed && !always) return argument;
    std::string quoted = "\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        for (; i < argument.size() && argument[i] == '\\'; ++i) ++backslashes;
        if (i == argument.size()) {
            quoted.append(backslashes * 2, '\\');
            break;
        }
        if (argument[i] == '"')
            quoted.append(backslashes * 2 + 1, '\\');
        else
            quoted.append(backslashes, '\\');
        quoted += argument[i];
    }
    return quoted + "\"";
}

void CheckRoundTrip(const std::vector<std::string>& vector, bool alwaysQuote) {
    std::string commandLine;
    for (const std::string& argument : vector) {
        if (&argument != &vector.front()) commandLine += ' ';
        commandLine += Quote(argument, alwaysQuote);
    }
    int count = -1;
    char** arguments = SplitCommandLine(commandLine.c_str(), &count);
    Require(count == static_cast<int>(vector.size()), "the round trip keeps the argument count");
    for (int i = 0; i < count; ++i) Require(vector[i] == arguments[i], "the round trip keeps each argument");
    std::free(arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckSplit(input.substr(0, input.find('\0')));

    if (size == 0) return 0;
    std::vector<std::string> vector;
    for (std::size_t start = 0;;) {
        const std::size_t end = input.find('\0', start);
        vector.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    CheckRoundTrip(vector, false);
    CheckRoundTrip(vector, true);
    return 0;
}
