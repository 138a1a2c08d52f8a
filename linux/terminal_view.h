// The listing of a scan in a terminal: a row per infected or unreadable
// file as it is found ("PATH<TAB>WHAT", the threat name above what became
// of a carrier), a row per start-up value of a Windows disk, a status line on stderr while stderr is a terminal, and
// closing words that say what the scan did.
#pragma once

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "linux/reports/report_files.h"
#include "linux/reports/row_text.h"
#include "linux/scan/scan.h"

class TerminalView final : public ScanObserver {
public:
    // Rows and closing words go to `rows`: standard output, or standard
    // error when the JSON report takes standard output. A guard, which
    // runs for days, begins each row with the local time. Names in rows
    // are escaped, or with `zeroEnded` (-z) given as they are in rows
    // ended by NUL (RowStyle). `closingWords` false leaves them out
    // (--no-summary).
    TerminalView(std::FILE* rows, CarrierHandling handling, const char* quarantinePath, bool timedRows = false,
                 bool zeroEnded = false, bool closingWords = true);

    void FileInHand(const char* path, const ScanTotals& sofar) override;
    void FileDone(const FileOutcome& outcome) override;
    void RegistryDone(const RegistryOutcome& outcome) override;
    void ScanEnded(const ScanTotals& totals) override;

    // False when any row could not be written; error() says why.
    bool Close() { return m_rows.Close(); }
    int error() const { return m_rows.error(); }

private:
    void ClearStatus();
    // The time and a tab before a guard's rows; nothing before a scan's.
    std::string TimeColumn() const;

    ReportStream m_rows;
    const RowStyle m_style;
    const bool m_statusLine;
    const CarrierHandling m_handling;
    const char* const m_quarantinePath;
    const bool m_timedRows;
    const bool m_closingWords;
    std::size_t m_width = 80;
    bool m_statusShown = false;
    double m_start;
    double m_lastDrawn = 0;
};

// The last words of a scan, e.g. "Scanned 100,000 files in 8,512 folders in
// 0.7 s: 6 carriers deleted, 0 unreadable."
std::string ClosingWords(const ScanTotals& totals, CarrierHandling handling, const char* quarantinePath);

// The guard's outbreak summary: a row per writer of carriers, by client
// and user, with the count and the times of the first and the last.
std::string OutbreakTable(const std::vector<WriterTally>& writers);

// The local time as a row of a guard begins with it, to the millisecond and
// with its offset from UTC: "2026-03-14T15:09:26.535+01:00".
std::string RowTime(const struct timespec& when);

// The status line: files so far, their rate and the file in hand, cut to
// `width` columns; a long path keeps its end, where the file's name is.
std::string StatusLine(long long files, double seconds, const char* path, std::size_t width);
