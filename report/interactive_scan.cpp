#include "report/interactive_scan.h"

#include <cstring>

const char kStatusScanning[] = "Scan files";
const char kStatusComplete[] = "System scan complete";

VerdictRows RowsForVerdict(ScanVerdict verdict, const char* threatName) {
    switch (verdict) {
    case ScanVerdict::CouldNotOpen:
        return {{"unable to read file", nullptr}, 1};
    case ScanVerdict::Deleted:
        return {{threatName, "deleted"}, 2};
    case ScanVerdict::PendingRestart:
        return {{threatName, "will be cleaned at startup"}, 2};
    case ScanVerdict::RemoveFailed:
        return {{threatName, "could not be removed"}, 2};
    case ScanVerdict::Found:
        return {{threatName, "found"}, 2};
    case ScanVerdict::Moved:
        return {{threatName, "moved"}, 2};
    case ScanVerdict::Clean:
        break;
    }
    return {{nullptr, nullptr}, 0};
}

void ScanFileInteractive(platform::FileRef& file, ScanView& view, std::int32_t& infected) {
    view.ShowStatus(file.path);
    const char* threatName = nullptr;
    const ScanVerdict verdict = ScanAndClean(file, &threatName);
    if (IsCarrierVerdict(verdict)) ++infected;
    const VerdictRows rows = RowsForVerdict(verdict, threatName);
    if (rows.count > 0) view.AddRows(file.path, rows.texts, rows.count);
}

const char* FinalMessage(std::int32_t infected) {
    return infected != 0
               ? "You need to restart your computer in order to complete the disinfection process."
               : "Win32.Tarnel.A@mm was not found on selected path.";
}

void StatusSlot::Publish(const char* text) {
    char* buffer = m_buffers[m_writing];
    std::strncpy(buffer, text, kCapacity - 1);
    buffer[kCapacity - 1] = '\0';
    // Release: the text is complete before the taker can see the buffer;
    // acquire: the taker has finished reading the buffer that comes back.
    m_writing = m_newest.exchange(m_writing | kNew, std::memory_order_acq_rel) & ~kNew;
}

const char* StatusSlot::Take() {
    if ((m_newest.load(std::memory_order_relaxed) & kNew) == 0) return nullptr;
    m_reading = m_newest.exchange(m_reading, std::memory_order_acq_rel) & ~kNew;
    return m_buffers[m_reading];
}
