// Finds carriers in one mail message, however they are wrapped: MIME parts
// at any depth of multipart/* and message/rfc822, base64, quoted-printable
// and uuencoded blocks in text bodies, and archive members (zip, 7z, tar,
// gzip and the other formats libarchive reads), nested. Each decoded part
// or member of exactly a carrier's size is judged by the engine's
// signature check. Size first: a part or member that cannot be a carrier
// and does not begin like an archive is not decoded further, and a member
// is never decompressed beyond a carrier's size plus one byte unless it is
// an archive itself.
//
// Message bytes come from the sender: run this only in a child without
// rights (judge_child.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linux/mail/mail_limits.h"

struct AttachmentFinding {
    std::string name;    // through its wrappers: "photos.zip/photo.exe"
    std::string threat;  // "infected Win32.Tarnel.A@mm"
    std::uint64_t size = 0;
    std::string content;  // the carrier's bytes, which its SHA-256 is taken of
};

struct MessageCheck {
    std::vector<AttachmentFinding> carriers;
    // What could not be checked, each in a few words: an encrypted member
    // of a carrier's size, nesting beyond the limit, a limit reached.
    std::vector<std::string> unchecked;
    std::uint64_t decodedBytes = 0;
};

// Sets up the MIME library; once, before any thread or child is started.
void StartMessageChecks();

// Judges the message `bytes` (headers, an empty line, the body), within
// `limits` (depth, members, decoded bytes; the size and time limits are the
// caller's).
MessageCheck CheckMessage(const char* bytes, std::size_t size, const MailLimits& limits);
