// The record beside each item of the quarantine: everything known of the
// carrier when it was taken, enough to put it back as it was and to show
// where it came from. Records are JSON, written whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linux/shared/evidence.h"

// A record is read whole into memory, so none may be larger; the writer
// keeps to the same bound.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Extended attributes larger than this are kept as their name, size and
// SHA-256 rather than their bytes, so that a record stays small.
constexpr std::size_t kMaxKeptAttributeBytes = 4096;

// An attribute the record keeps only as its digest: it names what the
// carrier had, but cannot be given back.
struct DigestedAttribute {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
};

struct QuarantineRecord {
    std::string id;            // the item's name in the quarantine
    FileTime taken;            // when it was taken
    std::string host;
    std::string program;       // "fixtarnel 1.0.0"
    std::string threat;        // "Win32.Tarnel.A@mm"
    std::string originalPath;  // its exact bytes
    std::string method;        // "copy": the item is the program's own file
    std::string itemSha256;    // the SHA-256 of the item as written
    FileEvidence evidence;     // the carrier as found, attributes and ACLs included
    // Read back from a record: the attributes too large to keep whole
    // (written from `evidence`, which holds every value).
    std::vector<DigestedAttribute> digestedAttributes;
};

// The record as one line of JSON text.
std::string RecordJson(const QuarantineRecord& record);

// Reads a record back; false, with the reason in `whyNot`, when `text` is
// not one, or its original path is not absolute or holds a "." or ".."
// component.
bool ReadRecord(const std::string& text, QuarantineRecord& record, std::string& whyNot);

// True for a path from the root without "." or ".." among its components
// and with a name at its end.
bool IsPlainAbsolutePath(const std::string& path);

// What a restore under way writes into the quarantine before it names
// anything in the original folder: where its new file goes and which file
// that is, so that the next run settles a restore cut short.
struct RestoreMark {
    std::string id;
    std::string folder;   // from the root
    std::string name;
    std::string partial;  // its name while written, where no nameless file could be made; else empty
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::string RestoreMarkJson(const RestoreMark& mark);
bool ReadRestoreMark(const std::string& text, RestoreMark& mark);
