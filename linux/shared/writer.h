// Who wrote a carrier, as the guard learned it and as every report names
// it: the writing process and its user, and for a client of a Samba share
// the client's address, SMB user and workstation.
#pragma once

#include <time.h>

#include <string>
#include <vector>

struct Writer {
    int pid = 0;                 // 0 when unknown
    std::string command;         // as the kernel names the process
    std::string executable;
    long long uid = -1;          // the user it wrote as: for an smbd child, the SMB user's account
    std::string userName;
    std::string clientIp;        // for a client of a Samba share
    unsigned clientPort = 0;
    std::string clientUser;      // the SMB user
    std::string workstation;     // as the client claims it: any bytes it chose
    long long fileOwnerUid = -1; // of the carrier, when the event was read
    std::string fileOwnerName;
    std::string whyUnknown;      // which part is missing, and why
};

// A row of the outbreak summary: one writer and what it wrote.
struct WriterTally {
    std::string client;  // its address, or "this machine"
    std::string workstation;  // as the client claimed it, once known
    std::string user;
    long long carriers = 0;
    struct timespec first = {}, last = {};
};

// One known fact of a writer, as the JSON report (ECS) and the journal
// (FIXTARNEL_) name it; a number or a flag where ECS wants one.
struct WriterField {
    enum class Kind { Text, Number, Flag };
    const char* ecsName;
    const char* journalName;
    std::string text;
    Kind kind = Kind::Text;
};

// The writer's known facts: process, user, client, and why any is unknown.
std::vector<WriterField> WriterFields(const Writer& writer);

// "written by ann from 10.0.0.23 (PC-ANN)", for the terminal's row.
std::string BriefWriter(const Writer& writer);
