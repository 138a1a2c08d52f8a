#include "cli/log_report.h"

#include "report/batch_scan.h"

LogReport::LogReport(std::FILE* log) : m_log(log) {
    WriteLogTitle(m_log);
}

void LogReport::FileDone(const FileOutcome& outcome) {
    WriteLogLine(m_log, outcome.path, outcome.verdict, outcome.quarantineId);
    std::fflush(m_log);  // a guard runs for days: each finding is there as soon as it is known
}

void LogReport::RegistryDone(const RegistryOutcome& outcome) {
    WriteLogLine(m_log, outcome.value, outcome.verdict);
}

// Nothing waits for a restart on Linux, so the log never asks for one.
void LogReport::ScanEnded(const ScanTotals& totals) {
    WriteLogTotals(m_log, static_cast<long>(totals.infected), static_cast<long>(totals.couldNotOpen), false);
}

bool LogReport::Close() {
    return CloseReportLog(m_log);
}
