/*
 * Checks three batch command-line helpers. SplitCommandLine breaks one string into a
 * null-terminated argument array, LowerAsciiInPlace folds ASCII capitals in place, and ScanOptions
 * reads the silent, restart, log and target options from the split arguments. The option tests run
 * them in that order: lower the whole line, split it, then scan. Every array from SplitCommandLine
 * is released with std::free once its strings have been read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// Converts the array into a vector so that cases compare by value. It also checks the argv shape
// along the way: count non-null pointers followed by one null slot.
std::vector<std::string> Split(const std::string& commandLine) {
    int count = -1;
    char** arguments = SplitCommandLine(commandLine.c_str(), &count);
    EXPECT_NE(arguments, nullptr);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        EXPECT_NE(arguments[i], nullptr);
        result.emplace_back(arguments[i]);
    }
    EXPECT_EQ(arguments[count], nullptr) << "the slot after the last argument is null";
    std::free(arguments);  // one block; the program keeps its own for good
    return result;
}

// One command line and the arguments it must split into, in order. An empty vector means no
// arguments at all, not even a program name.
struct SplitCase {
    const char* commandLine;
    std::vector<std::string> arguments;
};

// Backslashes are literal unless a quote follows them. In a\\"b c" d, the two backslashes give one
// and the quote opens a quoted run. With three backslashes, one backslash and a literal quote
// remain. Inside quotes, "" gives a literal quote and quoting goes on, so "a""b" gives a"b.
// Outside quotes, "" opens and at once closes, so a""b gives ab. A quote at the very start gives
// an empty argument.
TEST(SplitCommandLine, FollowsTheQuotingRules) {
    const SplitCase cases[] = {
        {R"(tool.exe /silent c:\data)", {"tool.exe", "/silent", R"(c:\data)"}},
        {"tool.exe   /silent \t c:\\data", {"tool.exe", "/silent", R"(c:\data)"}},
        {R"(tool.exe /silent "/log=c:\my logs\scan.txt" "c:\my documents")",
         {"tool.exe", "/silent", R"(/log=c:\my logs\scan.txt)", R"(c:\my documents)"}},
        {R"(tool.exe /log="c:\my logs\scan.txt")", {"tool.exe", R"(/log=c:\my logs\scan.txt)"}},
        {R"(tool.exe a\\"b c" d)", {"tool.exe", R"(a\b c)", "d"}},
        {R"(tool.exe a\"b)", {"tool.exe", R"(a"b)"}},
        {R"(tool.exe "a""b" c)", {"tool.exe", R"(a"b)", "c"}},
        {R"(tool.exe a""b)", {"tool.exe", "ab"}},
        {R"(tool.exe "c:\my dir\")", {"tool.exe", R"(c:\my dir")"}},
        {R"(tool.exe "" x)", {"tool.exe", "", "x"}},
        // Three backslashes and a quote: one backslash and a literal quote.
        {R"(tool.exe a\\\"b)", {"tool.exe", R"(a\"b)"}},
        {R"(tool.exe c:\a\\b\)", {"tool.exe", R"(c:\a\\b\)"}},
        // Every C-locale whitespace separates; nothing else does.
        {"a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"tool.exe a\xA0" "b \x85x", {"tool.exe", "a\xA0" "b", "\x85x"}},
        // Trailing whitespace gives no further argument, not even an empty one.
        {"tool.exe /silent c:\\data  \t ", {"tool.exe", "/silent", R"(c:\data)"}},
        {"  tool.exe", {"tool.exe"}},
        {"", {}},
        {" \t ", {}},
        // Quoted whitespace inside one argument still counts towards the slots.
        {R"("a b c d e")", {"a b c d e"}},
        {R"(x "" "" "" "")", {"x", "", "", "", ""}},
    };
    // The brackets in the failure message make leading and trailing whitespace visible.
    for (const SplitCase& c : cases) EXPECT_EQ(Split(c.commandLine), c.arguments) << "[" << c.commandLine << "]";
}

// Only 'A' to 'Z' may change. Bytes above 0x7F and the characters just outside both letter ranges
// ('@', '[', '`', '{') must come out unchanged.
TEST(LowerAsciiInPlace, ChangesOnlyAsciiCapitals) {
    char text[] = "/SILENT C:\\Data \xC0\xC9\xA0\xDE" "AZ@[`{";
    LowerAsciiInPlace(text);
    EXPECT_STREQ(text, "/silent c:\\data \xC0\xC9\xA0\xDE" "az@[`{");
}

// Arguments after the program name and the options ScanOptions must report. A null pointer means
// the option is absent, while an empty string means it was given with no text.
struct OptionsCase {
    const char* afterProgramName;
    bool silent;
    bool restart;
    const char* logPath;  // null: none
    const char* target;   // null: none
};

// A later /log= or target replaces an earlier one. A switch counts only when it matches the whole
// argument, so /silentx, /silent:1 and /restar set nothing. Quotes around an option do not hide
// it. An empty argument is a target too and stays one after a later /log=. Expected values are
// lower case because the whole line is lowered before splitting.
TEST(ScanOptions, GathersTheOptionsOfTheLoweredCommandLine) {
    const OptionsCase cases[] = {
        {R"(/SILENT C:\Data)", true, false, nullptr, R"(c:\data)"},
        {"/silent", true, false, nullptr, nullptr},
        {"/silent /log=report.txt", true, false, "report.txt", nullptr},
        {R"(/restart c:\data)", false, true, nullptr, R"(c:\data)"},
        {R"(/silent c:\a c:\b)", true, false, nullptr, R"(c:\b)"},
        {R"(/silent /log=a.txt /log=b.txt c:\data)", true, false, "b.txt", R"(c:\data)"},
        {R"(/silent /verbose /x /silent:1 /silentx /restar c:\data)", true, false, nullptr, R"(c:\data)"},
        {R"(/silent /log= c:\data)", true, false, "", R"(c:\data)"},
        {R"(/silent "" /log=r.txt)", true, false, "r.txt", ""},
        {R"("/silent" c:\data)", true, false, nullptr, R"(c:\data)"},
        {R"(/Log=C:\Scan.TXT /RESTART /Silent)", true, true, R"(c:\scan.txt)", nullptr},
        {"/silent c:\\caf\xC9", true, false, nullptr, "c:\\caf\xC9"},
    };
    for (const OptionsCase& c : cases) {
        // A program name goes in front because ScanOptions begins at argument 1. Its mixed case is
        // lowered with everything else.
        std::string commandLine = std::string("Tool.exe ") + c.afterProgramName;
        // Lowering runs on the whole line before the split, so paths reach ScanOptions in lower
        // case as well. The byte 0xC9 in the last case keeps its value.
        LowerAsciiInPlace(commandLine.data());
        int count = 0;
        char** arguments = SplitCommandLine(commandLine.c_str(), &count);
        const BatchOptions options = ScanOptions(count, arguments);
        SCOPED_TRACE(c.afterProgramName);
        EXPECT_EQ(options.silent, c.silent);
        EXPECT_EQ(options.restart, c.restart);
        // Comparing null against non-null first keeps an absent option apart from an empty one.
        // EXPECT_STREQ runs only when both sides hold text.
        EXPECT_EQ(options.logPath == nullptr, c.logPath == nullptr);
        if (options.logPath != nullptr && c.logPath != nullptr) {
            EXPECT_STREQ(options.logPath, c.logPath);
        }
        EXPECT_EQ(options.targetPath == nullptr, c.target == nullptr);
        if (options.targetPath != nullptr && c.target != nullptr) {
            EXPECT_STREQ(options.targetPath, c.target);
        }
        std::free(arguments);
    }
}

// Argument 0 is skipped even when it contains a space or looks like an option.
TEST(ScanOptions, NeverInterpretsTheProgramName) {
    // An unquoted program path with a space: its second half is argument 1
    // and becomes the target unless a later argument sets another.
    std::string commandLine = R"(c:\program files\fix.exe /silent)";
    int count = 0;
    char** arguments = SplitCommandLine(commandLine.c_str(), &count);
    BatchOptions options = ScanOptions(count, arguments);
    // ASSERT ends the test here so that EXPECT_STREQ never reads a null target.
    ASSERT_NE(options.targetPath, nullptr);
    EXPECT_STREQ(options.targetPath, R"(files\fix.exe)");
    std::free(arguments);

    // Now /silent is argument 0, the program name, so ScanOptions must leave silent false.
    commandLine = "/silent";
    arguments = SplitCommandLine(commandLine.c_str(), &count);
    options = ScanOptions(count, arguments);
    EXPECT_FALSE(options.silent);
    std::free(arguments);
}

}  // namespace
