#include "ui/open_address_text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kQuotedPlaceholder[] = "\"%1\"";
constexpr char kBarePlaceholder[] = "%1";

struct ErrorText {
    int code;
    const char* text;
};

// The codes of the shell's open and of starting a program by command line.
constexpr ErrorText kErrorTexts[] = {
    {0, "The operating system is out\nof memory or resources."},
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {5, "The operating system denied\naccess to the specified file."},
    {8, "There was not enough memory to complete the operation."},
    {11, "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."},
    {26, "A sharing violation occurred. "},
    {27, "The filename association is\nincomplete or invalid."},
    {28, "The DDE transaction could not\nbe completed because the request timed out."},
    {29, "The DDE transaction failed."},
    {30, "The DDE transaction could not\nbe completed because other DDE transactions\n"
         "were being processed."},
    {31, "There is no application associated\nwith the given filename extension."},
    {32, "The specified dynamic-link library was not found."},
};

}  // namespace

const char* FindQuotedPlaceholder(const char* text, LeadBytePredicate isLeadByte) {
    const std::size_t length = sizeof kQuotedPlaceholder - 1;
    for (const char* p = text; *p != '\0';) {
        if (std::strncmp(p, kQuotedPlaceholder, length) == 0) return p;
        // A trail byte is never looked at on its own; a lead byte at the
        // very end has no trail to skip.
        p += (isLeadByte(static_cast<unsigned char>(*p)) && p[1] != '\0') ? 2 : 1;
    }
    return nullptr;
}

bool AssembleOpenCommand(char* command, std::size_t capacity, const char* address,
                         LeadBytePredicate isLeadByte) {
    const std::size_t addressLength = std::strlen(address);
    if (addressLength > kMaxAddressChars) return false;

    const char* cut = FindQuotedPlaceholder(command, isLeadByte);
    if (cut == nullptr) cut = std::strstr(command, kBarePlaceholder);
    const std::size_t kept = cut != nullptr ? static_cast<std::size_t>(cut - command)
                                            : std::strlen(command);
    if (kept == 0 || kept + 1 + addressLength + 1 > capacity) return false;

    command[kept] = ' ';
    std::memcpy(command + kept + 1, address, addressLength + 1);
    return true;
}

std::string OpenErrorMessage(int code) {
    std::string message = "Can't open link:\n\n";
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == code) return message + entry.text;
    }
    char unknown[48];
    std::snprintf(unknown, sizeof unknown, "Unknown Error (%d) occurred.", code);
    return message + unknown;
}
