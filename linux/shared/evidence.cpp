/*
 * Gathers a carrier's evidence from its open handle and turns its parts into text. TakeEvidence
 * reads the status through the platform layer, looks up the owner and group names, collects the
 * extended attributes, then hashes the bytes the caller already read. SHA-256 comes from OpenSSL's
 * EVP digest, either in one call or fed piece by piece through Sha256Stream. Times are written and
 * read back as UTC ISO 8601 text, so IsoTime and ReadIsoTime are paired.
 */
#include "linux/shared/evidence.h"

#include <openssl/evp.h>
#include <time.h>

#include <cstdio>

namespace {

// Each extended attribute, name and exact value, in the order the file
// system lists them.
void KeepAttribute(void* context, const char* name, const char* value, std::size_t size) {
    // The value is copied with its explicit size, since an attribute value may hold zero bytes and
    // has no terminator.
    static_cast<std::vector<std::pair<std::string, std::string>>*>(context)->emplace_back(name,
                                                                                          std::string(value, size));
}

std::string NameOr(bool (*lookUp)(std::uint32_t, char*, std::size_t), std::uint32_t id) {
    char name[platform::kNameSize];
    // An id the system cannot name gives an empty string, which stands for "no name known".
    return lookUp(id, name, sizeof name) ? name : "";
}

// The file's status, owner and group names and attributes: all but the hash.
bool TakeStatus(platform::Handle file, FileEvidence& evidence) {
    // `taken` is cleared first, so a failed status read leaves it false even in evidence filled
    // before. It is set again only after the attributes are gathered.
    evidence.taken = false;
    if (!platform::g_platform.fileStatus(file, &evidence)) return false;
    evidence.owner = NameOr(platform::g_platform.userName, evidence.uid);
    evidence.group = NameOr(platform::g_platform.groupName, evidence.gid);
    evidence.attributes.clear();
    platform::g_platform.eachFileAttribute(file, KeepAttribute, &evidence.attributes);
    evidence.taken = true;
    return true;
}

}  // namespace

bool TakeEvidence(platform::Handle file, const unsigned char* content, std::size_t size, FileEvidence& evidence) {
    if (!TakeStatus(file, evidence)) return false;
    // The hash is of `content` as passed, the bytes that were judged; the file is not read again.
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
    // A digest failure gives an empty string, not an error.
    if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return HexOf(digest, length);
}

Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new()) {
    // A failed allocation or setup is remembered here. After that, Add skips the update by
    // short-circuit and Hex returns empty, so the context is never used.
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
    // %n counts the characters consumed, so any trailing text is refused. %9u also accepts fewer
    // digits: ".5Z" reads as 5 nanoseconds, not half a second.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%9uZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &nanoseconds, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != text.size() || nanoseconds > 999999999)
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm takes the fields as UTC and normalizes out-of-range ones: a month of 13 rolls into
    // the next year rather than failing.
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
    // Only the permission, set-id and sticky bits are kept. For example mode 0100640 of a regular
    // file gives "0640".
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string DeviceText(const FileEvidence& evidence) {
    return std::to_string(evidence.deviceMajor) + ':' + std::to_string(evidence.deviceMinor);
}
