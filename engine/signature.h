// Recognises the worm's two carrier files by an exact signature: admitted
// first two bytes, an exact size and a checksum over the whole content.
#pragma once

#include <cstdint>

#include "platform/platform.h"

enum class CheckResult : std::int32_t {
    NotInfected = 0,
    Infected = 1,
    CouldNotOpen = INT32_MIN,
};

extern const char* const kThreatNameExe;  // "infected Win32.Tarnel.A@mm"
extern const char* const kThreatNameVbs;  // "infected Win32.Tarnel.A@mm(VBS)"

constexpr std::uint32_t kExeCarrierSize = 12288;
constexpr std::uint32_t kVbsCarrierSize = 1224;
constexpr std::uint32_t kExeCarrierChecksum = 0xD3F3CD54;
constexpr std::uint32_t kVbsCarrierChecksum = 0x417F7ABE;

// A file of any other size is clean whatever its bytes.
constexpr bool HasCarrierSize(std::uint64_t size) {
    return size == kExeCarrierSize || size == kVbsCarrierSize;
}

// The complement of the IEEE 802.3 CRC-32 (no final inversion). A length
// of zero or less reads nothing and gives 0xFFFFFFFF.
std::uint32_t ComputeChecksum(const void* data, std::int32_t length);

// Sees a carrier before anything is done to it: its file, still open, and
// the exact bytes it was judged on.
struct CarrierWitness {
    void (*see)(void* context, platform::Handle file, const unsigned char* content, std::uint32_t size);
    void* context;
};

// Judges bytes already in memory, such as an attachment decoded from a
// message: the same head, size and checksum as a file. `threatName` is
// written only when the result is Infected.
CheckResult CheckContent(const unsigned char* content, std::uint64_t size, const char** threatName);

// Judges one file without changing it. `threatName` is written only when
// the result is Infected. A file is judged only on bytes actually read.
// A `witness` (may be null) sees each carrier before the file is closed.
CheckResult CheckFile(platform::FileRef& file, const char** threatName, const CarrierWitness* witness = nullptr);
