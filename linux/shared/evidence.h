// What a carrier was when it was found, taken from the open file before
// anything is done to it: who owned it, since when it was there, where it
// lived, and the SHA-256 of the bytes that were judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

using platform::FileTime;

// The file's status as the system gave it, and what evidence adds to it.
struct FileEvidence : platform::FileStatus {
    bool taken = false;
    std::string sha256;  // lower-case hex
    std::string owner;  // the names of uid and gid; empty where none is known
    std::string group;
    // Every extended attribute the file had, name and exact value; POSIX
    // ACLs are among them as system.posix_acl_access and _default.
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Fills `evidence` from the open `file` and the `content` read from it;
// false (and `taken` false) when the file's status cannot be read.
bool TakeEvidence(platform::Handle file, const unsigned char* content, std::size_t size, FileEvidence& evidence);

std::string Sha256Hex(const void* bytes, std::size_t size);

// A SHA-256 fed piece by piece, for files read in a stream rather than
// whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void Add(const void* bytes, std::size_t size);
    // Lower-case hex of everything added; empty if the digest failed.
    std::string Hex();

private:
    struct evp_md_ctx_st* m_context;
    bool m_failed = false;
};

// "2001-09-09T01:46:40.123456789Z": ISO 8601 in UTC with every
// nanosecond the file system gives.
std::string IsoTime(const FileTime& time);

// The inverse of IsoTime; false on anything else.
bool ReadIsoTime(const std::string& text, FileTime& time);

// The current time, as a FileTime.
FileTime Now();

// "0640": four octal digits, as ls and chmod speak of modes.
std::string OctalMode(std::uint32_t mode);

// "8:1", the device as the kernel numbers it.
std::string DeviceText(const FileEvidence& evidence);
