#include "engine/forge.h"

#include "engine/signature.h"

namespace {

struct BasisVector {
    std::uint32_t effect = 0;  // change of the checksum
    std::uint32_t bits = 0;    // patch bits whose flips make that change
};

}  // namespace

bool ForgeChecksum(unsigned char* data, std::int32_t length, std::int32_t offset,
                   std::uint32_t target) {
    if (offset < 0 || length < 4 || offset > length - 4) return false;
    unsigned char* patch = data + offset;
    for (int i = 0; i < 4; ++i) patch[i] = 0;
    const std::uint32_t base = ComputeChecksum(data, length);

    // Row-reduce the effects of the 32 patch bits, indexed by leading bit.
    BasisVector basis[32];
    for (int bit = 0; bit < 32; ++bit) {
        patch[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        BasisVector v{ComputeChecksum(data, length) ^ base, 1u << bit};
        patch[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        for (int lead = 31; lead >= 0 && v.effect != 0; --lead) {
            if (!((v.effect >> lead) & 1)) continue;
            if (basis[lead].effect == 0) {
                basis[lead] = v;
                break;
            }
            v.effect ^= basis[lead].effect;
            v.bits ^= basis[lead].bits;
        }
    }

    std::uint32_t wanted = base ^ target;
    std::uint32_t flips = 0;
    for (int lead = 31; lead >= 0; --lead) {
        if (!((wanted >> lead) & 1)) continue;
        if (basis[lead].effect == 0) return false;
        wanted ^= basis[lead].effect;
        flips ^= basis[lead].bits;
    }
    for (int i = 0; i < 4; ++i) patch[i] = static_cast<unsigned char>(flips >> (8 * i));
    return true;
}
