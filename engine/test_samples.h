// Harmless files that the scanner treats exactly like the worm's carriers,
// so that an administrator can check a deployment without touching
// malware. Each is a readable text saying what it is; four of its bytes
// are chosen so that size, head and checksum match a signature.
#pragma once

#include <cstdint>

struct TestSample {
    const char* fileName;
    std::uint32_t size;
    std::uint32_t checksum;
    const char* body;      // begins with the signature's two bytes
    const char* filler;    // repeated up to the size
    const char* sealLead;  // starts the last line, which holds the chosen bytes
};

extern const TestSample kTestSamples[2];

// Writes the sample's `size` bytes into `out`.
void BuildTestSample(const TestSample& sample, unsigned char* out);
