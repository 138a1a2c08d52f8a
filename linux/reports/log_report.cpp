#include "linux/reports/log_report.h"

#include "linux/reports/row_text.h"
#include "report/batch_scan.h"

LogReport::LogReport(std::FILE* log, const std::string& header) : m_log(log) {
    std::fprintf(log, "%s\r\n", header.c_str());
    WriteLogTitle(log);
}

// The log's rows are lines: a name is escaped so that it cannot add one.
void LogReport::FileDone(const FileOutcome& outcome) {
    if (outcome.missing) std::fprintf(m_log.file(), "%s    MISSING\r\n", EscapedName(outcome.path).c_str());
    else WriteLogLine(m_log.file(), EscapedName(outcome.path).c_str(), outcome.verdict, outcome.quarantineId);
    m_log.Flush();  // a guard runs for days: each finding is there as soon as it is known
}

void LogReport::RegistryDone(const RegistryOutcome& outcome) {
    WriteLogLine(m_log.file(), outcome.value, outcome.verdict);
}

// Nothing waits for a restart on Linux, so the log never asks for one.
void LogReport::ScanEnded(const ScanTotals& totals) {
    // Each line of the log counts once: an unreadable folder has its line too.
    WriteLogTotals(m_log.file(), static_cast<long>(totals.infected),
                   static_cast<long>(totals.couldNotOpen + totals.unreadableFolders + totals.missing), false);
}
