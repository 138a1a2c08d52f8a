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

// The distribution's smbstatus, run unless root names another.
constexpr char kDistributionSmbStatus[] = "/usr/bin/smbstatus";

// The smbd that forked a connection's child, and serves it.
struct SmbDaemon {
    int pid = 0;
    std::uint64_t identity = 0;  // tells it from a later process of its pid
};

// Whether the smbd child `pid`, held by `pidfd` and described by `child`,
// was forked by root's Samba: a daemon running with real uid 0 whose
// program, the child's too, only root may change (a copy of smbd in a
// user's folder is not Samba, whatever its name). Fills `daemon`, or says
// why not in `whyNot`.
bool ServedByRootsSamba(int pidfd, int pid, const platform::ProcessFacts& child, SmbDaemon& daemon,
                        std::string& whyNot);

// How to list the sessions of one smbd.
struct SmbStatusCommand {
    std::string program;  // an smbstatus only root may change, run with a listing's options
    // smbd's own configuration file (`-s FILE`), as smbd reaches it from
    // its root, which may be a container's; empty for smbstatus's own.
    std::string configuration;
    SmbDaemon daemon;
    // The same for every child of one smbd: its executable, configuration
    // file and mount namespace. One listing serves them all.
    std::string smbd;
    bool runnable() const { return !program.empty(); }
};

// The smbstatus command that lists the sessions of root's smbd `daemon`
// whose child `pid`, described by `child`, is held by `pidfd`, with
// `program` as smbstatus: with smbd's own configuration file, since smbd
// may run with `-s FILE` or in a mount namespace of its own. False, with
// why in `whyNot`, when there is none to run.
bool SmbStatusCommandFor(int pidfd, int pid, const platform::ProcessFacts& child, const SmbDaemon& daemon,
                         const std::string& program, SmbStatusCommand& command, std::string& whyNot);

// Runs that command and reads the sessions it lists; gives up once
// `abandon` turns true. smbstatus runs only when root alone may change it,
// and the configuration file too, which it gets as the descriptor checked.
bool ListSmbSessions(const SmbStatusCommand& command, std::vector<SmbSession>& sessions, std::string& whyNot,
                     const std::atomic<bool>& abandon);

// The sessions in smbstatus's JSON; false when it is none.
bool ReadSmbSessions(std::string_view json, std::vector<SmbSession>& sessions);
