// How much of a message the milter is willing to decode before it stops
// and says what it left unchecked. Each is an option; the defaults lie
// above what an MTA accepts by default (Postfix: 10 MB a message).
#pragma once

#include <cstdint>

struct MailLimits {
    std::uint64_t messageBytes = 64ull << 20;   // headers and body as the MTA hands them over
    int depth = 16;                             // MIME parts, forwarded messages and archives inside each other
    std::uint64_t members = 10000;              // archive members in one message
    std::uint64_t decodedBytes = 256ull << 20;  // decoded and decompressed, over the whole message
    int seconds = 30;                           // judging one message
};
