// Judges a message in a child process without rights: the MIME and archive
// parsers read what any sender wrote, so they run where a fault in them
// can reach nothing. The child has no user of its own when the milter runs
// as root (it becomes nobody), may not gain rights, holds no descriptor
// but the pipe back, may make no system call but reading, writing and
// memory (seccomp), and is killed when its time is up.
#pragma once

#include <string>

#include "linux/mail/message_check.h"

struct ChildJudgement {
    enum Outcome { Judged, TimedOut, Failed } outcome = Failed;
    MessageCheck check;     // when Judged; each carrier's content is there, its hash the caller's
    std::string whyFailed;  // when Failed: the system's words, or how the child ended
};

ChildJudgement JudgeInChild(const std::string& message, const MailLimits& limits);
