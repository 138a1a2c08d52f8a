// The JSON Lines report (--json) in the Elastic Common Schema: with
// --windows-disk, one object for each start-up value found in the disk's
// registry; one object per file that was not clean, in the order the scan
// met them, with the evidence of each carrier; then one summary object.
// Every object has event.dataset and a message; file.path is absolute.
//
//   {"@timestamp":"2026-03-14T14:09:26.535012345Z","ecs":{"version":"8.11.0"},
//    "event":{"kind":"alert","category":["malware","file"],"type":["deletion"],"action":"deleted",
//             "outcome":"success","dataset":"fixtarnel.scan"},
//    "host":{"name":"files1"},"agent":{"name":"fixtarnel","version":"1.0.0"},
//    "message":"/srv/a.exe: Win32.Tarnel.A@mm deleted",
//    "file":{"path":"/srv/a.exe","name":"a.exe","directory":"/srv","size":12288,...,"hash":{"sha256":"..."}},
//    "rule":{"name":"Win32.Tarnel.A@mm"},"threat":{"software":{"name":"Win32.Tarnel.A@mm"}},
//    "fixtarnel":{"threat":{"variant":"EXE"}}}
//   {...,"event":{"kind":"event",...,"action":"scan-summary",...,"start":...,"end":...,"duration":...},
//    "fixtarnel":{"summary":{"targets":["/srv"],"files":3,"folders":1,"infected":1,...,"seconds":0.001}}}
#pragma once

#include <cstdio>
#include <string>

#include "linux/reports/ecs_document.h"
#include "linux/reports/report_files.h"
#include "linux/shared/outcome.h"

// When a scan ran, and whether it did what it was asked, as its exit status says.
struct ScanSpan {
    FileTime start;
    FileTime end;
    bool success;
};

class JsonReport final : public ScanObserver {
public:
    // Writes to `out`, which Close() closes unless it is standard output.
    JsonReport(std::FILE* out, ReportSource source) : m_out(out), m_source(std::move(source)), m_start(Now()) {}

    void FileDone(const FileOutcome& outcome) override;
    void RegistryDone(const RegistryOutcome& outcome) override;
    void ScanEnded(const ScanTotals& totals) override;

    // Writes one line that is no part of a scan, such as a restore's.
    void WriteLine(std::string line);

    // False when the report could not be written whole; error() says why.
    bool Close() { return m_out.Close(); }
    int error() const { return m_out.error(); }

private:
    ReportStream m_out;
    const ReportSource m_source;
    const FileTime m_start;
    bool m_registryFailed = false;
    std::string m_line;
};

// One line of the report, without its line end.
std::string JsonFileLine(const FileOutcome& outcome, const ReportSource& source);
std::string JsonRegistryLine(const RegistryOutcome& outcome, const ReportSource& source);
std::string JsonSummaryLine(const ScanTotals& totals, const ReportSource& source, const ScanSpan& span);

// What became of a file or value, as event.action names it: "deleted",
// "moved", "found", "not-removed", "could-not-open".
const char* ActionName(ScanVerdict verdict);

// The threat by its name alone: "infected Win32.Tarnel.A@mm" is how the
// listing words it.
const char* ThreatOf(const char* threatName);
