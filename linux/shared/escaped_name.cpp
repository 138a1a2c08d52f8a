/*
 * Escapes a name byte by byte for one line of text. Bytes from 0x80 up pass through unchanged, so
 * UTF-8 names stay readable.
 */
#include "linux/shared/escaped_name.h"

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
            // The backslash is doubled first, so every escape reads one way only: a name holding
            // the text "\x01" becomes "\\x01", while the control byte 0x01 becomes "\x01".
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
