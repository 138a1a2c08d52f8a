#include "engine/signature.h"

#include <array>

const char* const kThreatNameExe = "infected Win32.Tarnel.A@mm";
const char* const kThreatNameVbs = "infected Win32.Tarnel.A@mm(VBS)";

namespace {

constexpr std::array<std::uint32_t, 256> MakeChecksumTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t entry = n;
        for (int bit = 0; bit < 8; ++bit)
            entry = (entry & 1) ? (entry >> 1) ^ 0xEDB88320u : entry >> 1;
        table[n] = entry;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kChecksumTable = MakeChecksumTable();

constexpr std::uint32_t kHeaderSize = 64;

bool HasAdmittedHead(const unsigned char* head) {
    return (head[0] == 'M' && head[1] == 'Z') || (head[0] == '\'' && head[1] == 'I');
}

// The content counts only when exactly `size` bytes are there: a file that
// shrank since its size was taken must not be judged on stale bytes, and one
// that grew is no longer the carrier. Asking for one byte more tells both.
bool ReadWholeContent(platform::Handle file, unsigned char* buffer, std::uint32_t size) {
    const unsigned long wanted = size + 1;
    unsigned long total = 0;
    while (total < wanted) {
        const long got = platform::g_platform.read(file, buffer + total, wanted - total);
        if (got < 0) return false;
        if (got == 0) break;
        total += static_cast<unsigned long>(got);
    }
    return total == size;
}

// The carrier a size belongs to: its checksum and threat name; false for
// any other size.
bool CarrierOfSize(std::uint64_t size, std::uint32_t& expected, const char*& name) {
    if (size == kExeCarrierSize) {
        expected = kExeCarrierChecksum;
        name = kThreatNameExe;
    } else if (size == kVbsCarrierSize) {
        expected = kVbsCarrierChecksum;
        name = kThreatNameVbs;
    } else {
        return false;
    }
    return true;
}

CheckResult JudgeOpenFile(platform::Handle file, platform::FileRef& ref, const char** threatName,
                          const CarrierWitness* witness) {
    unsigned char header[kHeaderSize];
    const long headerRead = platform::g_platform.read(file, header, kHeaderSize);
    if (headerRead < 2 || !HasAdmittedHead(header)) return CheckResult::NotInfected;

    std::uint32_t size = 0;
    if (!platform::g_platform.querySize(file, &size, &ref.checked)) return CheckResult::NotInfected;
    std::uint32_t expected;
    const char* name;
    if (!CarrierOfSize(size, expected, name)) return CheckResult::NotInfected;

    platform::g_platform.seekToStart(file);
    unsigned char content[kExeCarrierSize + 1];
    if (!ReadWholeContent(file, content, size)) return CheckResult::NotInfected;
    if (ComputeChecksum(content, static_cast<std::int32_t>(size)) != expected) return CheckResult::NotInfected;
    *threatName = name;
    if (witness != nullptr) witness->see(witness->context, file, content, size);
    return CheckResult::Infected;
}

}  // namespace

std::uint32_t ComputeChecksum(const void* data, std::int32_t length) {
    std::uint32_t reg = 0xFFFFFFFFu;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::int32_t i = 0; i < length; ++i)
        reg = (reg >> 8) ^ kChecksumTable[(reg ^ bytes[i]) & 0xFF];
    return reg;
}

CheckResult CheckContent(const unsigned char* content, std::uint64_t size, const char** threatName) {
    std::uint32_t expected;
    const char* name;
    if (!CarrierOfSize(size, expected, name) || !HasAdmittedHead(content)) return CheckResult::NotInfected;
    if (ComputeChecksum(content, static_cast<std::int32_t>(size)) != expected) return CheckResult::NotInfected;
    *threatName = name;
    return CheckResult::Infected;
}

CheckResult CheckFile(platform::FileRef& file, const char** threatName, const CarrierWitness* witness) {
    const platform::Handle handle = platform::g_platform.openForReading(file);
    if (handle == platform::kNoHandle) return CheckResult::CouldNotOpen;
    const CheckResult result = JudgeOpenFile(handle, file, threatName, witness);
    platform::g_platform.close(handle);
    return result;
}
