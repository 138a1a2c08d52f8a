/*
 * Decides how listing rows show names, and formats counts with thousands separators.
 */
#include "linux/reports/row_text.h"

#include "platform/platform.h"

RowStyle::RowStyle(std::FILE* rows, bool zeroEnded)
    : m_rawNames(zeroEnded && !platform::g_platform.isTerminal(fileno(rows))), m_end(zeroEnded ? '\0' : '\n') {}

std::string GroupedCount(long long count) {
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::size_t left = digits.size() - i;
        // The '-' check keeps the sign from taking a comma, so -123456 gives -123,456.
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}
