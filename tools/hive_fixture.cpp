#include "tools/hive_fixture.h"

#include <hivex.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kBlock = 0x1000;
constexpr std::uint32_t kNoCell = 0xffffffff;
// 2004-01-01, as a FILETIME: a fixed date keeps the fixture reproducible.
constexpr std::uint64_t kWritten = 127173888000000000ull;

void Put16(Bytes& out, std::size_t at, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
void Put32(Bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
void Put64(Bytes& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutBytes(Bytes& out, std::size_t at, std::initializer_list<unsigned char> bytes) {
    for (unsigned char byte : bytes) out[at++] = byte;
}
void PutUtf16(Bytes& out, std::size_t at, const char* ascii) {
    for (; *ascii != '\0'; ++ascii, at += 2) Put16(out, at, static_cast<unsigned char>(*ascii));
}

// The base block's checksum: its first 508 bytes XORed as 32-bit words,
// with 0 and all ones kept for other uses.
void SetChecksum(Bytes& hive) {
    std::uint32_t checksum = 0;
    for (std::size_t at = 0; at < 0x1fc; at += 4)
        checksum ^= static_cast<std::uint32_t>(hive[at] | hive[at + 1] << 8 | hive[at + 2] << 16 | hive[at + 3] << 24);
    if (checksum == 0) checksum = 1;
    if (checksum == 0xffffffff) checksum = 0xfffffffe;
    Put32(hive, 0x1fc, checksum);
}

// Cells are 8-byte aligned; a used cell's size is stored negative.
std::size_t CellSize(std::size_t content) {
    return (4 + content + 7) & ~std::size_t{7};
}

// A self-relative security descriptor: owner Administrators, group SYSTEM,
// and a DACL that subkeys inherit.
Bytes SecurityDescriptor() {
    const std::initializer_list<unsigned char> administrators = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const std::initializer_list<unsigned char> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    const std::initializer_list<unsigned char> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    constexpr std::uint32_t kAllAccess = 0xf003f, kRead = 0x20019;
    constexpr std::size_t kOwner = 20, kGroup = 36, kDacl = 48;
    Bytes sd(kDacl + 8 + 24 + 20 + 20);
    sd[0] = 1;                  // revision
    Put16(sd, 2, 0x8004);       // self-relative, DACL present
    Put32(sd, 4, kOwner);
    Put32(sd, 8, kGroup);
    Put32(sd, 12, 0);           // no SACL
    Put32(sd, 16, kDacl);
    PutBytes(sd, kOwner, administrators);
    PutBytes(sd, kGroup, system);
    sd[kDacl] = 2;              // ACL revision
    Put16(sd, kDacl + 2, static_cast<std::uint16_t>(sd.size() - kDacl));
    Put16(sd, kDacl + 4, 3);    // ACEs
    std::size_t ace = kDacl + 8;
    const auto allow = [&](std::uint32_t mask, std::initializer_list<unsigned char> sid) {
        const auto size = static_cast<std::uint16_t>(8 + sid.size());
        sd[ace] = 0;            // access allowed
        sd[ace + 1] = 2;        // inherited by subkeys
        Put16(sd, ace + 2, size);
        Put32(sd, ace + 4, mask);
        PutBytes(sd, ace + 8, sid);
        ace += size;
    };
    allow(kAllAccess, administrators);
    allow(kAllAccess, system);
    allow(kRead, everyone);
    return sd;
}

std::string Utf16(const char* ascii) {
    std::string out;
    for (; *ascii != '\0'; ++ascii) out += {*ascii, '\0'};
    return out + std::string(2, '\0');
}

struct Value {
    const char* name;
    hive_type type;
    std::string data;
};

Value Text(const char* name, const char* text, hive_type type = hive_t_REG_SZ) {
    return {name, type, Utf16(text)};
}
Value Dword(const char* name, std::uint32_t number) {
    std::string data(4, '\0');
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(number >> (8 * i));
    return {name, hive_t_REG_DWORD, data};
}

class Filler {
public:
    explicit Filler(hive_h* hive) : m_hive(hive) {}

    // The key at `path` (backslash-separated) under the root, made as needed.
    hive_node_h Key(const std::string& path) {
        hive_node_h node = hivex_root(m_hive);
        std::size_t start = 0;
        while (node != 0 && start <= path.size()) {
            std::size_t end = path.find('\\', start);
            if (end == std::string::npos) end = path.size();
            const std::string name = path.substr(start, end - start);
            const hive_node_h child = hivex_node_get_child(m_hive, node, name.c_str());
            node = child != 0 ? child : hivex_node_add_child(m_hive, node, name.c_str());
            start = end + 1;
        }
        return node;
    }

    bool Set(const std::string& path, std::initializer_list<Value> values) {
        return Set(Key(path), std::vector<Value>(values));
    }

    bool Set(hive_node_h node, const std::vector<Value>& values) {
        if (node == 0) return false;
        std::vector<hive_set_value> set;
        for (const Value& value : values)
            set.push_back({const_cast<char*>(value.name), value.type, value.data.size(),
                           const_cast<char*>(value.data.data())});
        return hivex_node_set_values(m_hive, node, set.size(), set.data(), 0) == 0;
    }

    // Keys two levels deep, each with small values, as a real SOFTWARE
    // hive holds them, until about `mib` MiB have been added.
    bool Bulk(int mib) {
        constexpr int kValuesPerKey = 20;
        constexpr std::size_t kKeyBytes = 6000;  // its values, names, lists and the key itself
        const std::size_t keys = static_cast<std::size_t>(mib) * 1024 * 1024 / kKeyBytes;
        std::vector<Value> values;
        for (int i = 0; i < kValuesPerKey; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "Setting%02d", i);
            m_names.emplace_back(name);
        }
        for (int i = 0; i < kValuesPerKey; ++i)
            values.push_back({m_names[i].c_str(), hive_t_REG_BINARY, std::string(200, static_cast<char>('a' + i))});
        for (std::size_t key = 0; key < keys; ++key) {
            char path[40];
            std::snprintf(path, sizeof path, "Filler\\Group%03zu\\Key%03zu", key / 150, key % 150);
            if (!Set(Key(path), values)) return false;
        }
        return true;
    }

private:
    hive_h* m_hive;
    std::vector<std::string> m_names;
};

bool Fill(hive_h* hive, const HiveContent& content) {
    Filler filler(hive);
    std::vector<Value> run = {Text("Audio", "C:\\Program Files\\Audio\\tray.exe")};
    if (content.startupValue) run.push_back(Text("update", "C:\\WINDOWS\\update.exe"));
    run.push_back(Text("Backup", "%ProgramFiles%\\Backup\\agent.exe", hive_t_REG_EXPAND_SZ));
    const std::string runKey = "Microsoft\\Windows\\CurrentVersion\\Run";
    bool filled = filler.Set(filler.Key(runKey), run) &&
                  // Look-alikes that must stay: another start-up key, and a key under Run.
                  filler.Set("Microsoft\\Windows\\CurrentVersion\\RunOnce", {Text("update", "C:\\setup.exe")}) &&
                  filler.Set(runKey + "\\Disabled", {Text("update", "C:\\WINDOWS\\old.exe")}) &&
                  filler.Set("Microsoft\\Windows\\CurrentVersion",
                             {Text("ProgramFilesDir", "C:\\Program Files"), Dword("InstallDate", 1072915200)}) &&
                  filler.Set("Microsoft\\Windows NT\\CurrentVersion",
                             {Text("ProductName", "Windows"), Text("CurrentBuild", "2600")}) &&
                  filler.Set("Classes\\.txt", {Text("", "txtfile")}) && filler.Key("Policies") != 0;
    if (filled && content.wow64) {
        std::vector<Value> run32 = {Text("Audio32", "C:\\Program Files (x86)\\Audio\\tray.exe")};
        if (content.startupValue) run32.push_back(Text("update", "C:\\WINDOWS\\update.exe"));
        filled = filler.Set(filler.Key("WOW6432Node\\" + runKey), run32);
    }
    return filled && filler.Bulk(content.fillerMiB);
}

// Sets the primary sequence number one past the secondary, as Windows does
// while changes wait in the hive's logs.
bool MarkPendingInLogs(const std::string& path) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    Bytes base(0x200);
    if (!file.read(reinterpret_cast<char*>(base.data()), static_cast<std::streamsize>(base.size()))) return false;
    Put32(base, 0x04, base[0x08] + (base[0x09] << 8) + (base[0x0a] << 16) + (base[0x0b] << 24) + 1);
    SetChecksum(base);
    return static_cast<bool>(file.seekp(0).write(reinterpret_cast<const char*>(base.data()),
                                                 static_cast<std::streamsize>(base.size())));
}

}  // namespace

Bytes EmptyHive() {
    const Bytes sd = SecurityDescriptor();
    constexpr char kRootName[] = "ROOT";
    constexpr char kClass[] = "fixture";
    // Offsets within the bins, which start after the base block.
    constexpr std::size_t kRoot = 0x20;
    const std::size_t rootSize = CellSize(76 + sizeof kRootName - 1);
    const std::size_t security = kRoot + rootSize;
    const std::size_t securitySize = CellSize(20 + sd.size());
    const std::size_t className = security + securitySize;
    const std::size_t classSize = CellSize(2 * (sizeof kClass - 1));
    const std::size_t freeSpace = className + classSize;

    Bytes hive(2 * kBlock, 0);
    // The base block.
    PutBytes(hive, 0, {'r', 'e', 'g', 'f'});
    Put32(hive, 0x04, 1);  // sequence numbers: equal, so the hive is clean
    Put32(hive, 0x08, 1);
    Put64(hive, 0x0c, kWritten);
    Put32(hive, 0x14, 1);  // version 1.5
    Put32(hive, 0x18, 5);
    Put32(hive, 0x1c, 0);  // a primary file
    Put32(hive, 0x20, 1);  // direct memory load
    Put32(hive, 0x24, static_cast<std::uint32_t>(kRoot));
    Put32(hive, 0x28, kBlock);  // size of the bins
    Put32(hive, 0x2c, 1);       // clustering factor
    PutUtf16(hive, 0x30, "SOFTWARE");
    SetChecksum(hive);

    // The bin.
    const std::size_t bin = kBlock;
    PutBytes(hive, bin, {'h', 'b', 'i', 'n'});
    Put32(hive, bin + 4, 0);  // its offset within the bins
    Put32(hive, bin + 8, kBlock);
    Put64(hive, bin + 0x14, kWritten);

    // The root key.
    const std::size_t nk = bin + kRoot;
    Put32(hive, nk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(rootSize)));
    PutBytes(hive, nk + 4, {'n', 'k'});
    Put16(hive, nk + 6, 0x2c);  // hive entry, not deletable, name in ASCII
    Put64(hive, nk + 8, kWritten);
    Put32(hive, nk + 20, kNoCell);  // parent
    Put32(hive, nk + 32, kNoCell);  // subkey list
    Put32(hive, nk + 36, kNoCell);  // volatile subkey list
    Put32(hive, nk + 44, kNoCell);  // value list
    Put32(hive, nk + 48, static_cast<std::uint32_t>(security));
    Put32(hive, nk + 52, static_cast<std::uint32_t>(className));
    Put16(hive, nk + 76, sizeof kRootName - 1);
    Put16(hive, nk + 78, 2 * (sizeof kClass - 1));
    std::memcpy(&hive[nk + 80], kRootName, sizeof kRootName - 1);

    // Its security cell, the only one, so linked to itself.
    const std::size_t sk = bin + security;
    Put32(hive, sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(securitySize)));
    PutBytes(hive, sk + 4, {'s', 'k'});
    Put32(hive, sk + 8, static_cast<std::uint32_t>(security));
    Put32(hive, sk + 12, static_cast<std::uint32_t>(security));
    Put32(hive, sk + 16, 1);  // keys that use it
    Put32(hive, sk + 20, static_cast<std::uint32_t>(sd.size()));
    std::memcpy(&hive[sk + 24], sd.data(), sd.size());

    // Its class name, and the rest of the bin as one free cell.
    const std::size_t cl = bin + className;
    Put32(hive, cl, static_cast<std::uint32_t>(-static_cast<std::int32_t>(classSize)));
    PutUtf16(hive, cl + 4, kClass);
    Put32(hive, bin + freeSpace, static_cast<std::uint32_t>(kBlock - freeSpace));
    return hive;
}

bool MakeHive(const std::string& path, const HiveContent& content) {
    const Bytes empty = EmptyHive();
    if (!std::ofstream(path, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(empty.data()), static_cast<std::streamsize>(empty.size()))) {
        std::fprintf(stderr, "%s: cannot write\n", path.c_str());
        return false;
    }
    hive_h* hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    if (hive == nullptr) {
        std::fprintf(stderr, "%s: hivex refuses the empty hive: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool made = Fill(hive, content) && hivex_commit(hive, nullptr, 0) == 0;
    if (!made) std::fprintf(stderr, "%s: cannot fill the hive: %s\n", path.c_str(), std::strerror(errno));
    hivex_close(hive);
    return made && (!content.pendingInLogs || MarkPendingInLogs(path));
}
