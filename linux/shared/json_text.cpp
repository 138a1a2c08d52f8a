/*
 * Checks and encodes bytes for JSON reports. SequenceLength is the one UTF-8 check, shared by
 * IsValidUtf8 and AppendJsonString. So a path whose JSON string shows U+FFFD is exactly the path
 * that AppendPathMembers also writes as base64.
 */
#include "linux/shared/json_text.h"

#include <cstdio>
#include <cstring>

namespace {

// The length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t SequenceLength(const unsigned char* p, std::size_t remaining) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    // Each lead byte narrows the second byte's range. E0 80 80 would be an overlong form of
    // U+0000, so after E0 the second byte must be A0 or more.
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // Lead bytes 80 to C1 are continuation bytes or would start overlong two-byte forms. F5
        // and up would pass U+10FFFF.
        return 0;
    }
    // `remaining` is checked before p[1] is read, so a sequence cut off at the end of the text is
    // invalid and nothing past the end is read.
    if (remaining < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

bool IsValidUtf8(const char* text, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        const std::size_t step = SequenceLength(p + i, length - i);
        if (step == 0) return false;
        i += step;
    }
    return true;
}

std::string Base64(const char* bytes, std::size_t length) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t left = length - i;
        // The last group may hold one or two bytes. Missing bytes count as zero and their digits
        // become '=': "M" is 0x4D0000, which gives "TQ==".
        const unsigned group = (p[i] << 16) | (left > 1 ? p[i + 1] << 8 : 0) | (left > 2 ? p[i + 2] : 0);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        out += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        out += left > 2 ? kDigits[group & 63] : '=';
    }
    return out;
}

void AppendJsonString(std::string& out, const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = std::strlen(text);
    out += '"';
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        const std::size_t step = SequenceLength(p + i, length - i);
        if (step == 0) {
            // This is U+FFFD as UTF-8 text. Each invalid byte is replaced on its own, so two bad
            // bytes give two replacement characters.
            out += "\uFFFD";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text + i, step);
        }
        i += step;
    }
    out += '"';
}

void AppendPathMembers(std::string& out, const char* key, const char* path) {
    out += '"';
    out += key;
    out += "\":";
    AppendJsonString(out, path);
    const std::size_t length = std::strlen(path);
    if (IsValidUtf8(path, length)) return;
    out += ",\"";
    out += key;
    out += "_base64\":\"";
    out += Base64(path, length);
    out += '"';
}
