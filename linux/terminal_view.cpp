/*
 * Renders a scan for the terminal. While files are handled, a status line on stderr is redrawn in
 * place at a limited pace, and only when stderr is a terminal. Each result row goes to `m_rows`,
 * ended by `m_style.end()`, and every row-writing method first calls `ClearStatus` so that rows
 * never share a line with the status text. At the end comes an optional table of writers, then one
 * closing sentence built from the totals.
 */
#include "linux/terminal_view.h"

#include <signal.h>
#include <time.h>

#include <ctime>

#include "linux/reports/row_text.h"
#include "linux/shared/writer.h"
#include "platform/platform.h"
#include "report/interactive_scan.h"

namespace {

// Redrawn in place at the pace the window keeps too, so that a fast scan
// does not wait for the terminal.
constexpr double kRedrawSeconds = kStatusRedrawMilliseconds / 1000.0;

// The coarse monotonic clock is cheap to read and ignores changes to the wall clock, which suits
// throttling redraws and measuring elapsed seconds.
double MonotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Only a count of exactly 1 takes the singular: "1 file", "2 files", "0 files".
std::string Counted(long long count, const char* noun) {
    return GroupedCount(count) + " " + noun + (count == 1 ? "" : "s");
}

// Cuts `text` to `room` bytes from its end, never inside a UTF-8 sequence.
std::string KeepEnd(const std::string& text, std::size_t room) {
    // For a 10-byte text and room 6, cut is 10 - 3 = 7 and the result is "..." plus the last 3
    // bytes. Landing on a continuation byte (10xxxxxx) moves the cut forward, so the result can be
    // shorter than `room`. With a room of 3 or less, the tail is kept without the ellipsis.
    if (text.size() <= room) return text;
    if (room <= 3) return text.substr(text.size() - room);
    std::size_t cut = text.size() - (room - 3);
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return "..." + text.substr(cut);
}

}  // namespace

// Any signal other than SIGINT is named SIGTERM. The unreadable count always appears, the other
// extras only when nonzero; for example: "Scanned 3 files in 1 folder in 0.2 s: no carriers found,
// 0 unreadable."
std::string ClosingWords(const ScanTotals& totals, CarrierHandling handling, const char* quarantinePath) {
    std::string words;
    if (totals.stopSignal != 0)
        words = std::string("Stopped by ") + (totals.stopSignal == SIGINT ? "Ctrl-C" : "SIGTERM") + " after ";
    else
        words = "Scanned ";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", totals.seconds);
    words += Counted(totals.files, "file") + " in " + Counted(totals.folders, "folder") + " in " + seconds + ": ";

    if (totals.infected == 0) {
        words += "no carriers found";
    } else if (handling == CarrierHandling::Leave) {
        words += Counted(totals.infected, "carrier") + " found, none removed (dry run)";
    } else {
        words += Counted(totals.removed, "carrier");
        words += handling == CarrierHandling::Move ? std::string(" moved to ") + quarantinePath : " deleted";
        if (totals.notRemoved > 0) words += ", " + GroupedCount(totals.notRemoved) + " could not be removed";
    }
    if (totals.gone > 0) words += ", " + GroupedCount(totals.gone) + " gone before they were handled";
    words += ", " + GroupedCount(totals.couldNotOpen) + " unreadable";
    if (totals.unreadableFolders > 0) words += ", " + Counted(totals.unreadableFolders, "unreadable folder");
    if (totals.missing > 0) words += ", " + GroupedCount(totals.missing) + " missing";
    return words + ".";
}

std::string StatusLine(long long files, double seconds, const char* path, std::size_t width) {
    std::string line = Counted(files, "file");
    // No rate is shown before half a second has passed, since a tiny elapsed time would give a
    // wildly large rate.
    if (seconds >= 0.5) line += ", " + GroupedCount(static_cast<long long>(files / seconds)) + "/s";
    line += "  ";
    // One column is left free, so the line never fills the terminal's width. If the counts alone
    // fill it, the room for the path is 0.
    const std::size_t room = width > line.size() + 1 ? width - 1 - line.size() : 0;
    return line + KeepEnd(EscapedName(path), room);
}

// The client and user columns are at least as wide as their headings (6 and 4 bytes) and grow to
// the longest escaped value. Carriers are right-aligned in 8 columns. FIRST is padded to 29 bytes,
// the length of a RowTime such as "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm", plus two spaces.
std::string OutbreakTable(const std::vector<WriterTally>& writers) {
    // Workstations and users are names that others choose.
    const auto clientOf = [](const WriterTally& writer) {
        const std::string client = EscapedName(writer.client.c_str());
        return writer.workstation.empty() ? client : client + " (" + EscapedName(writer.workstation.c_str()) + ")";
    };
    const auto userOf = [](const WriterTally& writer) { return EscapedName(writer.user.c_str()); };
    std::size_t clientWidth = 6, userWidth = 4;
    for (const WriterTally& writer : writers) {
        clientWidth = std::max(clientWidth, clientOf(writer).size());
        userWidth = std::max(userWidth, userOf(writer).size());
    }
    const auto row = [&](const std::string& client, const std::string& user, const std::string& carriers,
                         const std::string& first, const std::string& last) {
        std::string line = client + std::string(clientWidth - client.size() + 2, ' ') + user +
                           std::string(userWidth - user.size() + 2, ' ');
        line += std::string(carriers.size() < 8 ? 8 - carriers.size() : 0, ' ') + carriers + "  ";
        return line + first + std::string(first.size() < 29 ? 29 - first.size() + 2 : 2, ' ') + last + "\n";
    };
    std::string table = "Writers of carriers, in the order they began:\n";
    table += row("CLIENT", "USER", "CARRIERS", "FIRST", "LAST");
    for (const WriterTally& writer : writers)
        table += row(clientOf(writer), userOf(writer), GroupedCount(writer.carriers), RowTime(writer.first),
                     RowTime(writer.last));
    return table;
}

// tm_gmtoff is in seconds east of UTC, so -19800 gives -330 minutes, written "-05:30". Nanoseconds
// are truncated to milliseconds.
std::string RowTime(const struct timespec& when) {
    struct tm local;
    localtime_r(&when.tv_sec, &local);
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(text + length, sizeof text - length, ".%03ld%c%02ld:%02ld", when.tv_nsec / 1000000,
                  offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return text;
}

TerminalView::TerminalView(std::FILE* rows, CarrierHandling handling, const char* quarantinePath, bool timedRows,
                           bool zeroEnded, bool closingWords)
    : m_rows(rows),
      m_style(rows, zeroEnded),
      m_statusLine(platform::g_platform.isTerminal(2)),
      m_handling(handling),
      m_quarantinePath(quarantinePath),
      m_timedRows(timedRows),
      m_closingWords(closingWords),
      m_start(MonotonicSeconds()) {
    // Only a terminal on stderr gets a width; one of 8 columns or fewer leaves `m_width` at its
    // initial value.
    const int columns = m_statusLine ? platform::g_platform.terminalColumns(2) : 0;
    if (columns > 8) m_width = columns;
}

void TerminalView::FileInHand(const char* path, const ScanTotals& sofar) {
    if (!m_statusLine) return;
    const double now = MonotonicSeconds();
    // The first status is drawn at once; after that, at most once per kRedrawSeconds. "\r" returns
    // to the line's start and "\033[K" erases leftovers from a longer earlier line.
    if (m_statusShown && now - m_lastDrawn < kRedrawSeconds) return;
    m_lastDrawn = now;
    m_statusShown = true;
    std::fprintf(stderr, "\r%s\033[K", StatusLine(sofar.files, now - m_start, path, m_width).c_str());
    std::fflush(stderr);
}

void TerminalView::FileDone(const FileOutcome& outcome) {
    ClearStatus();
    const std::string path = m_style.Name(outcome.path);
    VerdictRows rows = RowsForVerdict(outcome.verdict, outcome.threatName);
    // An unreadable folder or a missing path replaces the verdict's rows with a single row, and
    // missing takes precedence because it is applied last.
    if (outcome.folder) rows = {{"unable to read folder", nullptr}, 1};
    if (outcome.missing) rows = {{"missing", nullptr}, 1};
    const std::string time = TimeColumn();
    for (int row = 0; row < rows.count; ++row) {
        std::fprintf(m_rows.file(), "%s%s\t%s", time.c_str(), path.c_str(), rows.texts[row]);
        // The destination, reason and writer are appended only to the last row. No reason is shown
        // for a missing path.
        if (outcome.movedTo != nullptr && row == rows.count - 1) {
            std::fprintf(m_rows.file(), " to %s", m_style.Name(outcome.movedTo).c_str());
        }
        if (outcome.reason != nullptr && !outcome.missing && row == rows.count - 1) std::fprintf(m_rows.file(), " (%s)", outcome.reason);
        if (outcome.writer != nullptr && row == rows.count - 1) {
            // Escaped already, even with -z: it names no file.
            std::fprintf(m_rows.file(), ", %s", BriefWriter(*outcome.writer).c_str());
        }
        std::fputc(m_style.end(), m_rows.file());
    }
    // Flushed after each file, so rows appear as each file finishes.
    m_rows.Flush();
}

// One row, as the value is not a file: "deleted (backup of the hive: PATH)".
void TerminalView::RegistryDone(const RegistryOutcome& outcome) {
    ClearStatus();
    const VerdictRows rows = RowsForVerdict(outcome.verdict, nullptr);
    // Only the last of the verdict's rows is printed.
    std::fprintf(m_rows.file(), "%s%s\t%s", TimeColumn().c_str(), outcome.value, rows.texts[rows.count - 1]);
    if (outcome.backupPath != nullptr) {
        std::fprintf(m_rows.file(), " (backup of the hive: %s)", m_style.Name(outcome.backupPath).c_str());
    }
    std::fputc(m_style.end(), m_rows.file());
    m_rows.Flush();
}

void TerminalView::ScanEnded(const ScanTotals& totals) {
    ClearStatus();
    if (!m_closingWords) return;
    if (totals.writers != nullptr && !totals.writers->empty()) {
        std::string table = OutbreakTable(*totals.writers);
        // Newlines become the style's row end, so the table's rows end like every other row, with
        // a zero byte when rows are zero-ended.
        for (char& c : table)
            if (c == '\n') c = m_style.end();
        std::fputs(table.c_str(), m_rows.file());
    }
    std::fprintf(m_rows.file(), "%s%c", ClosingWords(totals, m_handling, m_quarantinePath).c_str(), m_style.end());
    m_rows.Flush();
}

std::string TerminalView::TimeColumn() const {
    if (!m_timedRows) return {};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The wall clock, not the monotonic one, gives a time of day. The time is a leading column
    // separated by a tab.
    return RowTime(now) + '\t';
}

void TerminalView::ClearStatus() {
    if (!m_statusShown) return;
    // Returns to the start of the line and erases it, so the next row begins on a clean line.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_statusShown = false;
}
