#include "platform/wininit_text.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool IsRenameHeader(std::string_view line) {
    return line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
           SameIgnoringCase(Trimmed(line.substr(1, line.size() - 2)), "rename");
}

bool DeletesPath(std::string_view line, std::string_view path) {
    const std::size_t equals = line.find('=');
    return equals != std::string_view::npos && SameIgnoringCase(Trimmed(line.substr(0, equals)), "NUL") &&
           SameIgnoringCase(Trimmed(line.substr(equals + 1)), path);
}

}  // namespace

bool AddWininitDeletion(std::string& text, std::string_view path) {
    // Where the new line goes: after the last line of the last [rename]
    // section that is not blank, so that a blank line before the next
    // section stays where it was.
    std::size_t insertAt = std::string::npos;
    bool inRename = false;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string_view line = Trimmed(std::string_view(text).substr(start, end - start));
        if (line.starts_with('[')) {
            inRename = IsRenameHeader(line);
            if (inRename) insertAt = end;
        } else if (inRename && !line.empty()) {
            if (DeletesPath(line, path)) return false;
            insertAt = end;
        }
        start = end;
    }

    std::string addition;
    if (insertAt == std::string::npos) {
        insertAt = text.size();
        addition = "[rename]\r\n";
    }
    if (insertAt > 0 && text[insertAt - 1] != '\n') addition.insert(0, "\r\n");
    addition.append("NUL=").append(path).append("\r\n");
    text.insert(insertAt, addition);
    return true;
}

}  // namespace platform
