// Each finding as a structured record of the systemd journal, sent through
// its native protocol, so that journalctl and whatever forwards the
// journal can select findings by field and by the MESSAGE_ID of their kind
// (the catalog, fixtarnel.catalog, explains each one to journalctl -x).
//
//   MESSAGE=/srv/a.exe: Win32.Tarnel.A@mm moved to /q/20260314T140926.535012Z-3fa9c1
//   MESSAGE_ID=...  PRIORITY=4  SYSLOG_IDENTIFIER=fixtarnel
//   FIXTARNEL_PATH=/srv/a.exe  FIXTARNEL_THREAT=Win32.Tarnel.A@mm  FIXTARNEL_ACTION=moved
//   FIXTARNEL_FILE_HASH=...  FIXTARNEL_QUARANTINE_ID=20260314T140926.535012Z-3fa9c1
//
// Field names hold only capitals and '_': journalctl -x fills the
// catalog's @FIELD@ only for such names.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "linux/shared/outcome.h"
#include "linux/shared/quarantine_record.h"
#include "platform/platform.h"

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// True when standard output is the journal's stream, as systemd sets
// JOURNAL_STREAM for a service whose output goes to the journal.
bool StdoutIsJournal();

class SystemJournal final : public ScanObserver {
public:
    // A socket to send records to `socketPath`; null, said on stderr, when
    // none can be made. A `guard` ends well when it is stopped.
    static std::unique_ptr<SystemJournal> Open(bool guard = false, const char* socketPath = kJournalSocket);
    ~SystemJournal();
    SystemJournal(const SystemJournal&) = delete;
    SystemJournal& operator=(const SystemJournal&) = delete;

    void FileDone(const FileOutcome& outcome) override;
    void RegistryDone(const RegistryOutcome& outcome) override;
    void EventsLost() override;
    void ScanEnded(const ScanTotals& totals) override;
    // True once a record could not be sent (said once on stderr).
    bool failed() const { return m_unsent > 0; }

    // An item put back from the quarantine, or refused with `reason`.
    void Restored(const QuarantineRecord& record, bool restored, const char* reason);

    using Fields = std::vector<std::pair<const char*, std::string>>;
    // A record of a kind of its own (the milter's), with its MESSAGE_ID.
    void Record(const Fields& fields) { Send(fields); }

private:
    SystemJournal(platform::Handle socket, std::string path, bool guard) : m_socket(socket), m_path(std::move(path)), m_guard(guard) {}
    // Sends one record. One the journal does not take (it is not
    // listening, or the record is too large) is said once and counted; the
    // other reports still have it.
    void Send(const Fields& fields);

    platform::Handle m_socket;
    std::string m_path;
    unsigned long long m_unsent = 0;
    const bool m_guard;
};
