// make_tree: builds the benchmark tree, the same for the same arguments.
//
//   make_tree ROOT FILES [--carriers-only]
//
// About 20 files per folder, folders nested four to a parent. Sizes are
// log-normal around 8 KB, at most 2 MB; about 2% of the files start with
// "MZ", a few more are decoys of exactly a carrier's size with an admitted
// head, and one file in 20,000 (at least two) is a forged carrier. Only the
// first 4 KB of a large file are written and the rest is a hole: the scan
// never reads past the head of a file that is not of a carrier's size.
// --carriers-only writes the carriers again, after a scan deleted them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/forge.h"
#include "engine/signature.h"

namespace {

constexpr unsigned kFilesPerFolder = 20;
constexpr unsigned kSubfoldersPerFolder = 4;
constexpr std::uint64_t kMaxSize = 2u << 20;
constexpr std::size_t kWrittenHead = 4096;

// splitmix64: small, fast and the same everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t Next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    double Normal() {  // Box-Muller
        const double u = 1.0 - Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * Uniform());
    }
};

enum class Kind { Ordinary, StartsWithMz, Decoy, Carrier };

struct Plan {
    Kind kind;
    std::uint64_t size;
};

// What file `index` is; a function of the index alone, so that
// --carriers-only finds the same carriers again.
Plan PlanFile(std::uint64_t index, std::uint64_t files) {
    Random random{index * 0x2545F4914F6CDD1Dull + 1};
    const std::uint64_t carrierEvery = files / 2 < 20000 ? files / 2 : 20000;
    if (carrierEvery > 0 && index % carrierEvery == carrierEvery / 2)
        return {Kind::Carrier, (index / carrierEvery) % 2 ? kVbsCarrierSize : kExeCarrierSize};
    const double roll = random.Uniform();
    if (roll < 0.002) return {Kind::Decoy, random.Next() % 2 ? kVbsCarrierSize : kExeCarrierSize};
    const double size = std::exp(std::log(8192.0) + 1.5 * random.Normal());
    const Plan plan{roll < 0.022 ? Kind::StartsWithMz : Kind::Ordinary,
                    size < static_cast<double>(kMaxSize) ? static_cast<std::uint64_t>(size) : kMaxSize};
    return plan;
}

std::string FolderPath(const std::string& root, std::uint64_t folder) {
    // Folder k's parent is (k - 1) / 4; the root is folder 0.
    std::vector<std::uint64_t> chain;
    for (; folder != 0; folder = (folder - 1) / kSubfoldersPerFolder) chain.push_back(folder);
    std::string path = root;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += "/d" + std::to_string(*it);
    return path;
}

void Fill(Random& random, unsigned char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<unsigned char>(random.Next() >> 56);
}

bool WriteFile(const std::string& path, std::uint64_t index, const Plan& plan) {
    Random random{index ^ 0xA5A5A5A5DEADBEEFull};
    static unsigned char content[kExeCarrierSize];
    const std::size_t written =
        plan.size < kWrittenHead || plan.kind == Kind::Decoy || plan.kind == Kind::Carrier
            ? static_cast<std::size_t>(plan.size)
            : kWrittenHead;
    Fill(random, content, written);
    // Random heads must not be admitted by chance: that is what decoys are for.
    if (written >= 2 && (content[0] == 'M' || content[0] == '\'')) content[0] = 'x';
    if (plan.kind == Kind::StartsWithMz && written >= 2) std::memcpy(content, "MZ", 2);
    if (plan.kind == Kind::Decoy || plan.kind == Kind::Carrier)
        std::memcpy(content, random.Next() % 2 ? "MZ" : "'I", 2);
    if (plan.kind == Kind::Carrier) {
        const std::uint32_t target = plan.size == kExeCarrierSize ? kExeCarrierChecksum : kVbsCarrierChecksum;
        ForgeChecksum(content, static_cast<std::int32_t>(plan.size), 64, target);
    } else if (plan.kind == Kind::Decoy) {
        const std::uint32_t wrong = plan.size == kExeCarrierSize ? kVbsCarrierChecksum : kExeCarrierChecksum;
        ForgeChecksum(content, static_cast<std::int32_t>(plan.size), 64, wrong);
    }

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, content, written) == static_cast<ssize_t>(written);
    if (ok && plan.size > written) ok = ftruncate(fd, static_cast<off_t>(plan.size)) == 0;
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool carriersOnly = argc == 4 && std::strcmp(argv[3], "--carriers-only") == 0;
    if (argc != 3 && !carriersOnly) {
        std::fputs("usage: make_tree ROOT FILES [--carriers-only]\n", stderr);
        return 2;
    }
    const std::string root = argv[1];
    const std::uint64_t files = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;

    if (!carriersOnly) {
        for (std::uint64_t folder = 0; folder < folders; ++folder) {
            const std::string path = FolderPath(root, folder);
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                std::perror(path.c_str());
                return 1;
            }
        }
    }
    std::uint64_t counts[4] = {};
    for (std::uint64_t index = 0; index < files; ++index) {
        const Plan plan = PlanFile(index, files);
        ++counts[static_cast<int>(plan.kind)];
        if (carriersOnly && plan.kind != Kind::Carrier) continue;
        char name[32];
        std::snprintf(name, sizeof name, "/f%07llu.dat", static_cast<unsigned long long>(index));
        const std::string path = FolderPath(root, index / kFilesPerFolder) + name;
        if (!WriteFile(path, index, plan)) {
            std::perror(path.c_str());
            return 1;
        }
    }
    if (!carriersOnly)
        std::printf("%llu files in %llu folders: %llu start with MZ, %llu decoys, %llu carriers\n",
                    static_cast<unsigned long long>(files), static_cast<unsigned long long>(folders),
                    static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
                    static_cast<unsigned long long>(counts[3]));
    return 0;
}
