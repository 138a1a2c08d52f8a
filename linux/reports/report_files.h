// Where the reports go, opened so that none of them fails unnoticed: not
// on a standard descriptor that was closed, not on a FIFO that no one
// reads, not two of them into one file; and each remembers why its first
// write failed.
#pragma once

#include <cstdio>

#include "platform/platform.h"

// Opens a report file for writing, emptying a regular file or writing on
// at its end, as `writing` says, without following a link another user
// could have planted (platform::Calls::openReportFile). Null, with the
// reason in `whyNot`, when it cannot or must not be written, or when it is
// a FIFO that no process reads, which would lose the report or block the
// scan.
std::FILE* OpenReportFile(const char* path, platform::ReportWriting writing, const char** whyNot);

// True when the two paths name one file, or would once created.
bool SameReportFile(const char* a, const char* b);

// A report's stream: remembers the errno of its first failed write.
class ReportStream {
public:
    explicit ReportStream(std::FILE* out) : m_out(out) {}

    std::FILE* file() const { return m_out; }
    // Pushes what was written out; false once any write has failed.
    bool Flush();
    // Flushes and closes the stream, unless it is standard output or error.
    bool Close();
    int error() const { return m_error; }

private:
    std::FILE* m_out;
    int m_error = 0;
};
