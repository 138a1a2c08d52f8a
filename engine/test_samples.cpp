#include "engine/test_samples.h"

#include <cstdio>
#include <cstring>

#include "engine/forge.h"
#include "engine/signature.h"

namespace {

bool IsPrintable(const unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i)
        if (bytes[i] < 0x21 || bytes[i] > 0x7E) return false;
    return true;
}

}  // namespace

// In the script form every line is a comment, so running it does nothing.
const TestSample kTestSamples[2] = {
    {"fixtarnel-test-sample.exe", kExeCarrierSize, kExeCarrierChecksum,
     "MZ  FixTarnel test sample, program form\r\n"
     "\r\n"
     "This file is harmless. It holds no program code and is not a virus.\r\n"
     "Its size, its first two bytes and its checksum were chosen so that\r\n"
     "FixTarnel finds and removes it exactly like a carrier of the worm\r\n"
     "Win32.Tarnel.A@mm. Use it to check that FixTarnel works where it is\r\n"
     "deployed. It was written by \"fixtarnel --write-test-samples\".\r\n"
     "\r\n",
     "FixTarnel harmless test sample, not a program.\r\n", "Seal "},
    {"fixtarnel-test-sample.vbs", kVbsCarrierSize, kVbsCarrierChecksum,
     "'I am a FixTarnel test sample, script form.\r\n"
     "'\r\n"
     "' This file is harmless: every line is a comment, it does nothing.\r\n"
     "' Its size, its first two bytes and its checksum were chosen so that\r\n"
     "' FixTarnel finds and removes it exactly like a carrier of the worm\r\n"
     "' Win32.Tarnel.A@mm. Use it to check that FixTarnel works where it is\r\n"
     "' deployed. It was written by \"fixtarnel --write-test-samples\".\r\n"
     "'\r\n",
     "' FixTarnel harmless test sample.\r\n", "' Seal "},
};

void BuildTestSample(const TestSample& sample, unsigned char* out) {
    const std::uint32_t size = sample.size;
    // Last line: "<lead>NNNN: XXXX\r\n", where XXXX are the chosen bytes and
    // NNNN a counter tried until those bytes come out printable, so that the
    // whole file reads as sample.
    const std::size_t sealLength = std::strlen(sample.sealLead) + 12;
    std::size_t used = 0;
    auto append = [&](const char* part) {
        const std::size_t length = std::strlen(part);
        std::memcpy(out + used, part, length);
        used += length;
    };
    append(sample.body);
    const std::size_t fillerLength = std::strlen(sample.filler);
    while (used + fillerLength + sealLength <= size) append(sample.filler);
    std::memset(out + used, ' ', size - sealLength - used);
    used = size - sealLength;
    append(sample.sealLead);

    unsigned char* const counter = out + used;
    unsigned char* const chosen = out + size - 6;
    for (unsigned attempt = 0; attempt < 10000; ++attempt) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04u", attempt);
        std::memcpy(counter, digits, 4);
        std::memcpy(counter + 4, ": ", 2);
        std::memcpy(out + size - 2, "\r\n", 2);
        ForgeChecksum(out, static_cast<std::int32_t>(size), static_cast<std::int32_t>(size - 6), sample.checksum);
        if (IsPrintable(chosen, 4)) return;
    }
}
