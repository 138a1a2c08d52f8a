// What --milter is told on the command line: where to listen, what to do
// with a message that carries the worm, which networks are ours, and the
// limits of decoding.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "linux/mail/mail_limits.h"

// An address block of --internal: 10.0.0.0/8, 2001:db8::/32.
struct Network {
    int family = AF_INET;
    unsigned char address[16] = {};
    int prefixBits = 0;
};

enum class MilterAction { Reject, Hold };

struct MilterSettings {
    const char* socket = nullptr;  // in libmilter's syntax: unix:PATH, inet:PORT@HOST, inet6:...
    MilterAction action = MilterAction::Reject;
    bool rejectUnchecked = false;  // a message that could not be checked whole: rejected, not marked
    std::vector<Network> internal;
    MailLimits limits;
};

// "10.0.0.0/8,192.168.0.0/16,fd00::/8"; a bare address is one host.
// False on anything else.
bool ReadNetworks(const char* text, std::vector<Network>& networks);

// True when `address` ("10.0.0.23", "::1") lies in one of `networks`.
bool InNetworks(const std::string& address, const std::vector<Network>& networks);

// "64M", "100k", "12288": bytes with an optional binary suffix (k, M, G).
bool ReadByteCount(const char* text, std::uint64_t& bytes);
