// The scan of the two interactive faces, the window and the terminal: what
// a file shows while it is in hand and which rows it leaves behind. Each
// face draws them its own way; what they say is decided here once.
#pragma once

#include <cstdint>

#include "engine/removal.h"
#include "platform/platform.h"

extern const char kStatusScanning[];  // the status line as a scan starts
extern const char kStatusComplete[];  // ... and once the walk has ended

class ScanView {
public:
    // The status line: kStatusScanning, then the path of each file in hand.
    virtual void ShowStatus(const char* text) = 0;
    // The rows one file leaves, top row first; each shows the path and
    // one status text.
    virtual void AddRows(const char* path, const char* const* statusTexts, int count) = 0;

protected:
    ~ScanView() = default;
};

// The status texts of the rows a verdict leaves, top row first: the
// threat name above the outcome for a carrier, one row for a file that
// could not be read, none for a clean file.
struct VerdictRows {
    const char* texts[2];
    int count;
};
VerdictRows RowsForVerdict(ScanVerdict verdict, const char* threatName);

// Shows the file's path, judges it, removes it if it is a carrier and
// shows its rows. Carriers count in `infected`, whatever became of them.
void ScanFileInteractive(platform::FileRef& file, ScanView& view, std::int32_t& infected);

// What the user is told when a scan has run to its end.
const char* FinalMessage(std::int32_t infected);
