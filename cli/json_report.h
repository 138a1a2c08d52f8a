// The JSON Lines report (--json): with --windows-disk, one object for each
// start-up value found in the disk's registry; one object per file that
// was not clean, in the order the scan met them; then one summary object.
//
//   {"registry":"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run\\update","action":"deleted",
//    "backup":"/mnt/w/Windows/System32/config/SOFTWARE.fixtarnel-backup"}
//   {"path":"/srv/a.exe","threat":"Win32.Tarnel.A@mm","action":"deleted"}
//   {"path":"/srv/locked","folder":true,"threat":null,"action":"could-not-open","reason":"Permission denied"}
//   {"summary":{"files":3,"folders":1,"infected":1,"could_not_open":0,"unreadable_folders":1,"gone":0,
//    "removed":1,"seconds":0.001}}
#pragma once

#include <cstdio>
#include <string>

#include "cli/report_files.h"
#include "cli/scan.h"

class JsonReport final : public ScanObserver {
public:
    // Writes to `out`, which Close() closes unless it is standard output.
    explicit JsonReport(std::FILE* out) : m_out(out) {}

    void FileDone(const FileOutcome& outcome) override;
    void RegistryDone(const RegistryOutcome& outcome) override;
    void ScanEnded(const ScanTotals& totals) override;

    // False when the report could not be written whole; error() says why.
    bool Close() { return m_out.Close(); }
    int error() const { return m_out.error(); }

private:
    void WriteLine(std::string line);

    ReportStream m_out;
    std::string m_line;
};

// One line of the report, without its line end.
std::string JsonFileLine(const FileOutcome& outcome);
std::string JsonRegistryLine(const RegistryOutcome& outcome);
std::string JsonSummaryLine(const ScanTotals& totals);
