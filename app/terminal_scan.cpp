#include "app/terminal_scan.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/interactive_scan.h"
#include "engine/startup_entry.h"
#include "engine/walk.h"

namespace {

std::atomic<std::int32_t> g_stop{0};
static_assert(std::atomic<std::int32_t>::is_always_lock_free, "set from a signal handler");

extern "C" void StopOnInterrupt(int) {
    g_stop = 1;
}

// The first Ctrl-C lets the file in hand finish; the handler then resets
// itself, so a second one ends the process at once. Interrupted reads are
// restarted rather than taken for unreadable files.
void CatchInterrupt() {
    struct sigaction action = {};
    action.sa_handler = StopOnInterrupt;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

long long MonotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A path as a terminal may show it: control characters, which could move
// the cursor or recolour the screen, become '?'.
std::string Printable(const char* text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

class TerminalView final : public ScanView {
public:
    TerminalView()
        : m_statusLine(isatty(STDERR_FILENO) == 1), m_terminalRows(isatty(STDOUT_FILENO) == 1) {
        struct winsize size;
        if (m_statusLine && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 8)
            m_width = size.ws_col;
    }

    // Redrawn in place at most 20 times a second, so that a fast scan
    // does not wait for the terminal.
    void ShowStatus(const char* text) override {
        if (!m_statusLine) return;
        const long long now = MonotonicMilliseconds();
        if (m_shown && now - m_lastDrawn < kRedrawMilliseconds) return;
        m_lastDrawn = now;
        m_shown = true;
        std::fprintf(stderr, "\r%s\033[K", Fit(Printable(text)).c_str());
        std::fflush(stderr);
    }

    void AddRows(const char* path, const char* const* statusTexts, int count) override {
        ClearStatus();
        const std::string shown = m_terminalRows ? Printable(path) : std::string(path);
        for (int row = 0; row < count; ++row) std::printf("%s\t%s\n", shown.c_str(), statusTexts[row]);
        std::fflush(stdout);
    }

    void ClearStatus() {
        if (!m_shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }

private:
    static constexpr long long kRedrawMilliseconds = 50;

    // One line: a long path keeps its end, where the file's name is.
    std::string Fit(std::string text) const {
        const std::size_t room = m_width - 1;
        if (text.size() <= room) return text;
        std::size_t cut = text.size() - (room - 3);
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        return "..." + text.substr(cut);
    }

    const bool m_statusLine;
    const bool m_terminalRows;
    std::size_t m_width = 80;
    bool m_shown = false;
    long long m_lastDrawn = 0;
};

struct ScanState {
    TerminalView view;
    std::int32_t infected = 0;
};

}  // namespace

TerminalScanResult RunTerminalScan(char* targetPath) {
    CatchInterrupt();
    ScanState state;
    RemoveStartupEntry();  // nothing to remove where there is no registry
    state.view.ShowStatus(kStatusScanning);

    const WalkActions actions = {
        [](void* context, platform::FileRef& file) {
            auto& scan = *static_cast<ScanState*>(context);
            ScanFileInteractive(file, scan.view, scan.infected);
        },
        [](void*) { return g_stop.load() != 0; },
        &state,
    };
    WalkFolder(targetPath, actions);
    state.view.ClearStatus();

    TerminalScanResult result;
    result.infected = state.infected;
    result.interrupted = g_stop.load() != 0;
    if (!result.interrupted) std::printf("%s\n%s\n", kStatusComplete, FinalMessage(state.infected));
    std::fflush(stdout);
    return result;
}
