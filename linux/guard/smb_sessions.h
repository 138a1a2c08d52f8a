// What smbd itself says of its sessions: the SMB user, and the workstation
// a client claimed, as smbstatus lists them. One listing costs about a
// tenth of a second, so it is read off the guard's path.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct SmbSession {
    int pid = 0;          // of the child serving it, as smbd's own pid namespace numbers it
    std::string ip;       // the client's address, as the connection table writes it
    unsigned port = 0;
    long long uid = -1;
    std::string user;     // the SMB user
    std::string machine;  // the workstation the client claimed; empty when it claimed none
};

// How to list the sessions of one smbd.
struct SmbStatusCommand {
    std::vector<std::string> arguments;
    // The same for every child of one smbd: its executable, configuration
    // file and mount namespace. One listing serves them all.
    std::string smbd;
};

// The smbstatus command that lists the sessions of the smbd whose child
// `pid`, described by `child`, is held by `pidfd`: with that smbd's own
// configuration file, reached through smbd's root, since smbd may run with
// `-s FILE` or in a mount namespace of its own. False, with why in
// `whyNot`, when there is none to run.
bool SmbStatusCommandFor(int pidfd, int pid, const platform::ProcessFacts& child, SmbStatusCommand& command,
                         std::string& whyNot);

// Runs that command and reads the sessions it lists; gives up once
// `abandon` turns true.
bool ListSmbSessions(const std::vector<std::string>& arguments, std::vector<SmbSession>& sessions,
                     std::string& whyNot, const std::atomic<bool>& abandon);

// The sessions in smbstatus's JSON; false when it is none.
bool ReadSmbSessions(std::string_view json, std::vector<SmbSession>& sessions);
