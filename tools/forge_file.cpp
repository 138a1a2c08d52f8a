// forge_file: writes a harmless file of a chosen size, head and checksum,
// for tests, benchmarks and the demonstration tree.
//
//   forge_file OUT SIZE HEAD CHECKSUM [SEED]
//
// HEAD is the first two bytes as text ("MZ", "'I", ...), CHECKSUM a hex
// value; the rest is pseudo-random from SEED, and the last four bytes are
// chosen to hit CHECKSUM. Carriers: 12288 MZ d3f3cd54, 1224 "'I" 417f7abe.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/forge.h"

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fputs("usage: forge_file OUT SIZE HEAD CHECKSUM [SEED]\n", stderr);
        return 2;
    }
    const long size = std::strtol(argv[2], nullptr, 10);
    const char* head = argv[3];
    const auto checksum = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 16));
    unsigned long seed = argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 1;
    if (size < 6 || size > (1L << 30) || std::strlen(head) != 2) {
        std::fputs("forge_file: SIZE must be at least 6 and HEAD two characters\n", stderr);
        return 2;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    for (auto& byte : data) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<unsigned char>(seed >> 33);
    }
    data[0] = static_cast<unsigned char>(head[0]);
    data[1] = static_cast<unsigned char>(head[1]);
    if (!ForgeChecksum(data.data(), static_cast<std::int32_t>(size), static_cast<std::int32_t>(size - 4), checksum)) {
        std::fputs("forge_file: cannot reach that checksum\n", stderr);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
