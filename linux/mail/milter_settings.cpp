/*
 * Reads the filter's network and size settings, and tests client addresses against networks.
 * ReadNetworks splits a comma-separated list and gives each entry to ReadNetwork, which fills a
 * Network with its family, address bytes and prefix length. InNetworks parses a client address
 * once, then asks Contains of each Network in turn. ReadByteCount reads a size that may end in a
 * binary suffix.
 */
#include "linux/mail/milter_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool ReadNetwork(const std::string& text, Network& network) {
    const std::size_t slash = text.find('/');
    const std::string address = text.substr(0, slash);
    // A colon marks IPv6 and anything else is read as IPv4; inet_pton rejects what fits neither.
    network.family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const int maxBits = network.family == AF_INET6 ? 128 : 32;
    if (inet_pton(network.family, address.c_str(), network.address) != 1) return false;
    // Without a slash the network is a single host, of 32 or 128 bits.
    network.prefixBits = maxBits;
    if (slash == std::string::npos) return true;
    const std::string bits = text.substr(slash + 1);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(bits.c_str(), &end, 10);
    if (bits.empty() || errno != 0 || *end != '\0' || value < 0 || value > maxBits) return false;
    network.prefixBits = static_cast<int>(value);
    return true;
}

bool Contains(const Network& network, int family, const unsigned char* address) {
    if (family != network.family) return false;
    const int whole = network.prefixBits / 8;
    if (std::memcmp(address, network.address, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = network.prefixBits % 8;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address[whole] & mask) == (network.address[whole] & mask);
}

}  // namespace

bool ReadNetworks(const char* text, std::vector<Network>& networks) {
    const std::string all = text;
    for (std::size_t start = 0;;) {
        const std::size_t comma = all.find(',', start);
        Network network;
        // When no comma is left, comma - start reaches the end of the text. An empty entry, as
        // after a trailing comma, fails in inet_pton, and the entries read before it stay in
        // networks.
        if (!ReadNetwork(all.substr(start, comma - start), network)) return false;
        networks.push_back(network);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

bool InNetworks(const std::string& address, const std::vector<Network>& networks) {
    unsigned char bytes[16];
    const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    // An address that does not parse is in no network.
    if (inet_pton(family, address.c_str(), bytes) != 1) return false;
    for (const Network& network : networks)
        if (Contains(network, family, bytes)) return true;
    return false;
}

bool ReadByteCount(const char* text, std::uint64_t& bytes) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || *text == '-') return false;
    int shift = 0;
    if (*end == 'k' || *end == 'K') shift = 10;
    else if (*end == 'M') shift = 20;
    else if (*end == 'G') shift = 30;
    if (shift != 0) ++end;
    // Only 'k' may be either case. The value must be nonzero and at most ~0ull >> (shift + 1), so
    // the shifted result stays below 2^63: "64M" gives 67108864, while "0" and "10m" fail.
    if (*end != '\0' || value == 0 || value > (~0ull >> (shift + 1))) return false;
    bytes = value << shift;
    return true;
}
