#include "linux/reports/row_text.h"

#include <unistd.h>

std::string EscapedName(const char* name) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char* at = name; *at != '\0'; ++at) {
        const unsigned char c = static_cast<unsigned char>(*at);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

RowStyle::RowStyle(std::FILE* rows, bool zeroEnded)
    : m_rawNames(zeroEnded && isatty(fileno(rows)) != 1), m_end(zeroEnded ? '\0' : '\n') {}

std::string GroupedCount(long long count) {
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left = digits.size() - i;
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}
