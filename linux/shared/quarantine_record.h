// The record beside each item of the quarantine: everything known of the
// carrier when it was taken, enough to put it back as it was and to show
// where it came from. Records are JSON, written whole or not at all.
#pragma once

#include <string>

#include "linux/shared/evidence.h"

struct QuarantineRecord {
    std::string id;            // the item's name in the quarantine
    FileTime taken;            // when it was taken
    std::string host;
    std::string program;       // "fixtarnel 1.0.0"
    std::string threat;        // "Win32.Tarnel.A@mm"
    std::string originalPath;  // its exact bytes
    std::string method;        // "rename", or "copy" across file systems
    std::string itemSha256;    // for a copy: the SHA-256 of the item as written
    FileEvidence evidence;     // the carrier as found, attributes and ACLs included
};

// The record as one line of JSON text.
std::string RecordJson(const QuarantineRecord& record);

// Reads a record back; false, with the reason in `whyNot`, when `text` is
// not one.
bool ReadRecord(const std::string& text, QuarantineRecord& record, std::string& whyNot);
