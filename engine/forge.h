// Makes any content hit any checksum by choosing four of its bytes. The
// checksum is affine over GF(2), so the effect of those 32 bits on it is a
// linear map that can be inverted. This is how harmless files are made to
// match a signature for tests and demonstrations.
#pragma once

#include <cstdint>

// Rewrites data[offset .. offset + 3] so that ComputeChecksum(data, length)
// equals `target`. False when the range does not fit.
bool ForgeChecksum(unsigned char* data, std::int32_t length, std::int32_t offset,
                   std::uint32_t target);
