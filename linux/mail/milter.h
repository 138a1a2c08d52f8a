// fixtarnel --milter: a mail filter for Postfix and Sendmail through
// libmilter. It collects each message as the MTA hands it over, has it
// judged in a child without rights, and rejects a message that carries the
// worm (550 5.7.1), or puts it in the MTA's hold queue; every message it
// lets through gets a header saying it was checked, and by which version.
// A message it cannot judge now is deferred (451 4.7.1), so that the
// sender tries again; one it can never check whole is marked, or refused.
#pragma once

#include "linux/mail/mail_report.h"
#include "linux/mail/milter_settings.h"

class Quarantine;

// The header each message leaves with; one already there is removed first.
extern const char kCheckHeader[];

// Runs the filter until SIGINT or SIGTERM, then writes the outbreak
// summary; SIGUSR1 writes it at any time. `monitorOnly` accepts every
// message and reports what would have been refused. A `quarantine` (may
// be null) keeps each refused or held message whole. 0 when it ran and
// stopped on a signal; 2, after saying why on stderr, when it could not
// listen or failed.
int RunMilter(const MilterSettings& settings, bool monitorOnly, const Quarantine* quarantine, MailReport& report);
