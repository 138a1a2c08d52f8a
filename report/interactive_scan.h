// The scan of the two interactive faces, the window and the terminal: what
// a file shows while it is in hand and which rows it leaves behind. Each
// face draws them its own way; what they say is decided here once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/removal.h"
#include "platform/platform.h"

extern const char kStatusScanning[];  // the status line as a scan starts
extern const char kStatusComplete[];  // ... and once the walk has ended

// How often a face redraws its status line while a scan runs: as often as
// the eye can follow, so that the scan never waits on the drawing.
constexpr int kStatusRedrawMilliseconds = 50;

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

// The latest status text, handed from the thread that scans to the thread
// that draws, neither ever waiting on the other: the scanner publishes every
// text, the face takes only the newest at its own pace. Three buffers
// change hands by atomic exchange: the one being written, the one being
// read, and the newest finished one, with a flag saying it is new.
// One publishing thread and one taking thread.
class StatusSlot {
public:
    // Room for a Windows path; a longer text is cut.
    static constexpr std::size_t kCapacity = 260;

    // Copies `text` in and makes it the newest.
    void Publish(const char* text);
    // The newest text if something was published since the last call, else
    // null. It stays readable until the next call.
    const char* Take();

private:
    static constexpr unsigned kNew = 4;  // beside a buffer's index, 0 to 2

    char m_buffers[3][kCapacity] = {};
    unsigned m_writing = 0;             // the publisher's own
    unsigned m_reading = 1;             // the taker's own
    std::atomic<unsigned> m_newest{2};  // changes hands, with kNew
};
