// The report log (--log), in the same format as the Windows program's,
// each run after a header line of its own, as runs are added to one log.
#pragma once

#include <cstdio>
#include <string>

#include "linux/reports/report_files.h"
#include "linux/shared/outcome.h"

class LogReport final : public ScanObserver {
public:
    // `header` is the run's first line: when, where, on what, and how.
    LogReport(std::FILE* log, const std::string& header);

    void FileDone(const FileOutcome& outcome) override;
    void RegistryDone(const RegistryOutcome& outcome) override;
    void ScanEnded(const ScanTotals& totals) override;

    // Closes the log; false when it could not be written whole, and
    // error() says why.
    bool Close() { return m_log.Close(); }
    int error() const { return m_log.error(); }

private:
    ReportStream m_log;
};
