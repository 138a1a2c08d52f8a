// fixtarnel --milter: a mail filter for Postfix and Sendmail through
// libmilter. It collects each message as the MTA hands it over, has it
// judged in a child without rights, and rejects a message that carries the
// worm (550 5.7.1), or puts it in the MTA's hold queue; every message it
// lets through gets a header saying it was checked, and by which version.
// A message it cannot judge now is deferred (451 4.7.1), so that the
// sender tries again; one it can never check whole is marked, or refused.
//
// It is built as a module of its own, fixtarnel-mail.so, with libmilter,
// GMime and libarchive: only --milter loads it, so that no other run of
// the program pays for them. The module uses the program's own engine,
// reports, quarantine and seam, which the program exports to it.
#pragma once

#include <cstdio>

#include "linux/mail/mail_report.h"
#include "linux/mail/milter_settings.h"

class JsonReport;
class Quarantine;
class SystemJournal;

// The header each message leaves with; one already there is removed first.
extern const char kCheckHeader[];

// Runs the filter until SIGINT or SIGTERM, then writes the outbreak
// summary; SIGUSR1 writes it at any time. `monitorOnly` accepts every
// message and reports what would have been refused. A `quarantine` (may
// be null) keeps each refused or held message whole. 0 when it ran and
// stopped on a signal; 2, after saying why on stderr, when it could not
// listen or failed.
int RunMilter(const MilterSettings& settings, bool monitorOnly, const Quarantine* quarantine, MailReport& report);

// What the program hands the module: the settings, and what it opened for
// the filter. Any of the quarantine and the three reports may be null.
struct MailFilterRun {
    const MilterSettings* settings;
    bool monitorOnly;
    const Quarantine* quarantine;
    std::FILE* rows;
    JsonReport* json;
    SystemJournal* journal;
};

// The module's one entry point, by the name it exports it under: RunMilter
// with those reports.
constexpr char kMailFilterEntry[] = "fixtarnel_filter_mail";
using MailFilterEntry = int (*)(const MailFilterRun* run);
extern "C" int fixtarnel_filter_mail(const MailFilterRun* run);
