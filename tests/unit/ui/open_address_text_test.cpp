#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ui/open_address_text.h"

namespace {

bool NoLeadBytes(unsigned char) { return false; }

// Shift-JIS lead bytes: the byte after one of these is never a character
// of its own.
bool ShiftJisLeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

std::string Assemble(const char* openCommand, const char* address,
                     LeadBytePredicate isLeadByte = NoLeadBytes) {
    char command[kCommandBufferSize];
    std::strcpy(command, openCommand);
    if (!AssembleOpenCommand(command, sizeof command, address, isLeadByte)) return "<not run>";
    return command;
}

}  // namespace

TEST(AssembleOpenCommand, CutsAtPlaceholderAndAppendsAddress) {
    struct Case {
        const char* openCommand;
        const char* expected;
    } const cases[] = {
        // The quoted placeholder wins even where a bare one comes first.
        {"b.exe %1 -x \"%1\" -y", "b.exe %1 -x  http://h"},
        // The blank before the placeholder stays; what follows it is lost.
        {"\"C:\\b.exe\" -nohome %1 -new", "\"C:\\b.exe\" -nohome  http://h"},
        {"b.exe \"%1\"", "b.exe  http://h"},
        {"b.exe%1", "b.exe http://h"},
        // Without a placeholder the whole command runs, then the address.
        {"C:\\b.exe -url", "C:\\b.exe -url http://h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Assemble(c.openCommand, "http://h"), c.expected) << c.openCommand;
    }
}

TEST(AssembleOpenCommand, QuotedPlaceholderIsSoughtOnCharacterBoundaries) {
    // 0x81 0x22 is one double-byte character: its trail byte is no quote,
    // so only the bare placeholder after it is found.
    EXPECT_EQ(Assemble("b.exe \x81\"%1\"", "http://h", ShiftJisLeadByte),
              "b.exe \x81\" http://h");
    EXPECT_EQ(Assemble("b.exe \x81\"%1\"", "http://h"), "b.exe \x81 http://h");
    // A lead byte that ends the text has no trail byte to skip.
    EXPECT_EQ(Assemble("b.exe \x81", "http://h", ShiftJisLeadByte), "b.exe \x81 http://h");
}

TEST(AssembleOpenCommand, RunsNothingItCannotHoldOrThatIsEmpty) {
    const std::string longest(kMaxAddressChars, 'a');
    const std::string registryValue(kMaxRegistryText - 1, 'c');
    EXPECT_EQ(Assemble(registryValue.c_str(), longest.c_str()),
              registryValue + " " + longest);

    char command[kCommandBufferSize + 8];
    std::memset(command, '#', sizeof command);
    std::strcpy(command, "b.exe \"%1\"");
    const std::string tooLong = longest + "a";
    EXPECT_FALSE(AssembleOpenCommand(command, kCommandBufferSize, tooLong.c_str(), NoLeadBytes));
    EXPECT_STREQ(command, "b.exe \"%1\"");

    // A small buffer is never overrun, whatever the address.
    EXPECT_FALSE(AssembleOpenCommand(command, 16, "http://a.example", NoLeadBytes));
    EXPECT_STREQ(command, "b.exe \"%1\"");
    EXPECT_TRUE(AssembleOpenCommand(command, 16, "http://a", NoLeadBytes));
    EXPECT_STREQ(command, "b.exe  http://a");
    EXPECT_EQ(command[kCommandBufferSize], '#');

    // An empty or wholly cut command would run the address as a program.
    EXPECT_EQ(Assemble("", "http://h"), "<not run>");
    EXPECT_EQ(Assemble("\"%1\" -x", "http://h"), "<not run>");
}

TEST(OpenErrorMessage, ExplainsEachCode) {
    struct Case {
        int code;
        const char* text;
    } const cases[] = {
        {0, "The operating system is out\nof memory or resources."},
        {26, "A sharing violation occurred. "},
        {31, "There is no application associated\nwith the given filename extension."},
        {30, "The DDE transaction could not\nbe completed because other DDE transactions\n"
             "were being processed."},
        {32, "The specified dynamic-link library was not found."},
        {1, "Unknown Error (1) occurred."},
        {33, "Unknown Error (33) occurred."},
        {-2147483647 - 1, "Unknown Error (-2147483648) occurred."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpenErrorMessage(c.code), std::string("Can't open link:\n\n") + c.text) << c.code;
    }
}
