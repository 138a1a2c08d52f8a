#include "linux/shared/evidence.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

FileTime TimeOf(const struct statx_timestamp& stamp, bool known) {
    FileTime time;
    time.seconds = stamp.tv_sec;
    time.nanoseconds = stamp.tv_nsec;
    time.known = known;
    return time;
}

// getpwuid_r and getgrgid_r want a buffer whose size only a retry finds.
template <typename Entry, typename Lookup>
std::string NameOf(std::uint32_t id, Lookup lookup) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr) return {};
        if constexpr (std::is_same_v<Entry, struct passwd>) return found->pw_name;
        else return found->gr_name;
    }
}

// Reads every extended attribute of `fd`; a file system without them has
// none to keep.
void ReadAttributes(int fd, std::vector<std::pair<std::string, std::string>>& attributes) {
    attributes.clear();
    std::vector<char> names;
    ssize_t length = flistxattr(fd, nullptr, 0);
    while (length > 0) {
        names.resize(static_cast<std::size_t>(length));
        length = flistxattr(fd, names.data(), names.size());
        if (length >= 0 || errno != ERANGE) break;
        length = flistxattr(fd, nullptr, 0);
    }
    if (length <= 0) return;
    for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
        std::string value;
        ssize_t size = fgetxattr(fd, name, nullptr, 0);
        while (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<std::size_t>(got));
                attributes.emplace_back(name, value);
                break;
            }
            if (errno != ERANGE) break;
            size = fgetxattr(fd, name, nullptr, 0);
        }
    }
}

// The file's status, owner and group names and attributes: all but the hash.
bool TakeStatus(int fd, FileEvidence& evidence) {
    evidence.taken = false;
    struct statx info;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    evidence.size = info.stx_size;
    evidence.deviceMajor = info.stx_dev_major;
    evidence.deviceMinor = info.stx_dev_minor;
    evidence.inode = info.stx_ino;
    evidence.links = info.stx_nlink;
    evidence.uid = info.stx_uid;
    evidence.gid = info.stx_gid;
    evidence.owner = NameOf<struct passwd>(info.stx_uid, getpwuid_r);
    evidence.group = NameOf<struct group>(info.stx_gid, getgrgid_r);
    evidence.mode = info.stx_mode & 07777;
    evidence.modified = TimeOf(info.stx_mtime, true);
    evidence.changed = TimeOf(info.stx_ctime, true);
    evidence.born = TimeOf(info.stx_btime, (info.stx_mask & STATX_BTIME) != 0);
    evidence.accessed = TimeOf(info.stx_atime, true);
    ReadAttributes(fd, evidence.attributes);
    evidence.taken = true;
    return true;
}

}  // namespace

bool TakeEvidence(int fd, const unsigned char* content, std::size_t size, FileEvidence& evidence) {
    if (!TakeStatus(fd, evidence)) return false;
    evidence.sha256 = Sha256Hex(content, size);
    return true;
}

namespace {

std::string HexOf(const unsigned char* digest, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

}  // namespace

std::string Sha256Hex(const void* bytes, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return HexOf(digest, length);
}

Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new()) {
    m_failed = m_context == nullptr || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1;
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(m_context);
}

void Sha256Stream::Add(const void* bytes, std::size_t size) {
    m_failed = m_failed || EVP_DigestUpdate(m_context, bytes, size) != 1;
}

std::string Sha256Stream::Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_failed || EVP_DigestFinal_ex(m_context, digest, &length) != 1) return {};
    return HexOf(digest, length);
}

std::string IsoTime(const FileTime& time) {
    const time_t seconds = static_cast<time_t>(time.seconds);
    struct tm utc;
    if (gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(time.nanoseconds));
    return text;
}

bool ReadIsoTime(const std::string& text, FileTime& time) {
    struct tm utc = {};
    unsigned nanoseconds = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9uZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &nanoseconds, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != text.size() || nanoseconds > 999999999)
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    time.seconds = timegm(&utc);
    time.nanoseconds = nanoseconds;
    time.known = true;
    return true;
}

FileTime Now() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    FileTime time;
    time.seconds = now.tv_sec;
    time.nanoseconds = static_cast<std::uint32_t>(now.tv_nsec);
    time.known = true;
    return time;
}

std::string OctalMode(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string DeviceText(const FileEvidence& evidence) {
    return std::to_string(evidence.deviceMajor) + ':' + std::to_string(evidence.deviceMinor);
}
