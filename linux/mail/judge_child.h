// Judges a message in a worker process without rights: the MIME and
// archive parsers read what any sender wrote, so they run where a fault in
// them can reach nothing. A worker becomes nobody when the milter runs as
// root, may not gain rights, holds no descriptor but its socket to the
// filter, may make no system call but reading, writing and memory
// (seccomp), and is killed when a message's time is up. Workers start as
// needed, one per processor at most, and each is replaced after 64
// messages: a fork per message would cost more than judging it.
#pragma once

#include <string>

#include "linux/mail/message_check.h"

struct ChildJudgement {
    enum Outcome { Judged, TimedOut, Failed } outcome = Failed;
    MessageCheck check;     // when Judged; each carrier's content is there, its hash the caller's
    std::string whyFailed;  // when Failed: the system's words, or how the child ended
};

ChildJudgement JudgeInChild(const std::string& message, const MailLimits& limits);
