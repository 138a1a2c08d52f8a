/*
 * Writes and reads the JSON record kept for each quarantined item, and the mark a restore leaves.
 * RecordJson and ReadRecord are a pair: byte-exact values go as base64, times as ISO text, and
 * inode and device as decimal strings. ReadRecord checks each field it needs, and a missing key,
 * wrong type or bad number gives false with a reason. RestoreMarkJson and ReadRestoreMark do the
 * same for a restore's folder, name and partial file.
 */
#include "linux/shared/quarantine_record.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string_view>

#include "linux/shared/json_text.h"

using Json = nlohmann::ordered_json;

namespace {

// The inverse of Base64; false on anything that is not base64.
bool FromBase64(const std::string& text, std::string& bytes) {
    // Each character adds six bits, and a byte goes out whenever eight have gathered. "TQ==" gives
    // 19 and 16, which is twelve bits: one byte 0x4D and four bits left over, which are dropped.
    // Only the buffer's low thirteen bits are ever read, so its high bits may overflow.
    bytes.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else return false;
        // A digit after '=' is refused, so padding can only come at the end.
        if (padding > 0) return false;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // The length must be a multiple of four, so unpadded text such as "TQ" is refused.
    return text.size() % 4 == 0 && padding <= 2;
}

std::string Base64Of(const std::string& bytes) {
    return Base64(bytes.data(), bytes.size());
}

void PutTime(Json& object, const char* key, const FileTime& time) {
    // An unknown time is left out; GetTime reads a missing key back as a default FileTime.
    if (time.known) object[key] = IsoTime(time);
}

// A time the record may lack (a birth time), or must not hold wrong.
bool GetTime(const Json& object, const char* key, FileTime& time) {
    time = FileTime();
    if (!object.contains(key)) return true;
    return object[key].is_string() && ReadIsoTime(object[key].get<std::string>(), time);
}

std::uint32_t Octal(const std::string& text) {
    // std::stoul throws on text with no octal digit, and ReadRecord's catch turns that into a
    // refusal.
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 8));
}

}  // namespace

std::string RecordJson(const QuarantineRecord& record) {
    const FileEvidence& evidence = record.evidence;
    Json file;
    file["path"] = record.originalPath;
    // ReadRecord takes the original path only from path_base64; "path" is for people reading the
    // record.
    file["path_base64"] = Base64Of(record.originalPath);
    file["size"] = evidence.size;
    file["device"] = DeviceText(evidence);
    file["inode"] = std::to_string(evidence.inode);
    file["links"] = evidence.links;
    file["uid"] = evidence.uid;
    file["gid"] = evidence.gid;
    file["owner"] = evidence.owner;
    file["group"] = evidence.group;
    file["mode"] = OctalMode(evidence.mode);
    PutTime(file, "mtime", evidence.modified);
    PutTime(file, "ctime", evidence.changed);
    PutTime(file, "created", evidence.born);
    PutTime(file, "accessed", evidence.accessed);
    file["sha256"] = evidence.sha256;
    Json attributes = Json::array();
    for (const auto& [name, value] : evidence.attributes) {
        // A value up to kMaxKeptAttributeBytes is kept whole. A larger one keeps only its size and
        // hash, and ReadRecord brings that entry back as a digested attribute, not as a value.
        if (value.size() <= kMaxKeptAttributeBytes)
            attributes.push_back({{"name", name}, {"value_base64", Base64Of(value)}});
        else
            attributes.push_back(
                {{"name", name}, {"size", value.size()}, {"sha256", Sha256Hex(value.data(), value.size())}});
    }
    // Digested entries, as ReadRecord fills them, are written again unchanged, so a record read
    // and written again keeps them.
    for (const DigestedAttribute& attribute : record.digestedAttributes)
        attributes.push_back({{"name", attribute.name}, {"size", attribute.size}, {"sha256", attribute.sha256}});
    file["xattrs"] = attributes;

    Json json;
    json["id"] = record.id;
    json["taken"] = IsoTime(record.taken);
    json["host"] = record.host;
    json["program"] = record.program;
    json["threat"] = record.threat;
    json["moved_by"] = record.method;
    // An empty item hash is left out; on reading, the missing key gives an empty string again.
    if (!record.itemSha256.empty()) json["item_sha256"] = record.itemSha256;
    json["file"] = file;
    // A path that is not UTF-8 shows as U+FFFD here; path_base64 keeps it.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ReadRecord(const std::string& text, QuarantineRecord& record, std::string& whyNot) {
    try {
        const Json json = Json::parse(text);
        const Json& file = json.at("file");
        // The record is reset only after "file" is found. A text with no file object leaves
        // `record` as it was, while a later failure leaves it partly filled.
        record = QuarantineRecord();
        record.id = json.at("id").get<std::string>();
        record.host = json.value("host", "");
        record.program = json.value("program", "");
        record.threat = json.at("threat").get<std::string>();
        record.method = json.at("moved_by").get<std::string>();
        record.itemSha256 = json.value("item_sha256", "");
        FileEvidence& evidence = record.evidence;
        if (!ReadIsoTime(json.at("taken").get<std::string>(), record.taken) ||
            !FromBase64(file.at("path_base64").get<std::string>(), record.originalPath) ||
            std::strlen(record.originalPath.c_str()) != record.originalPath.size()) {
            whyNot = "its time or original path is not readable";
            return false;
        }
        // A kept mail message has no place on a disk, only its name.
        const bool message = record.method == "message";
        if (message ? record.originalPath.find('/') != std::string::npos || record.originalPath.empty() ||
                          record.originalPath == "." || record.originalPath == ".."
                    : !IsPlainAbsolutePath(record.originalPath)) {
            whyNot = message ? "its message's name is not a plain name" : "its original path is not a plain path from the root";
            return false;
        }
        evidence.size = file.at("size").get<std::uint64_t>();
        const std::string device = file.at("device").get<std::string>();
        // This reads the "major:minor" text that DeviceText writes.
        if (std::sscanf(device.c_str(), "%u:%u", &evidence.deviceMajor, &evidence.deviceMinor) != 2) {
            whyNot = "its device is not readable";
            return false;
        }
        evidence.inode = std::stoull(file.at("inode").get<std::string>());
        evidence.links = file.at("links").get<std::uint64_t>();
        evidence.uid = file.at("uid").get<std::uint32_t>();
        evidence.gid = file.at("gid").get<std::uint32_t>();
        evidence.owner = file.value("owner", "");
        evidence.group = file.value("group", "");
        // The mask keeps what OctalMode wrote: only permission, set-id and sticky bits.
        evidence.mode = Octal(file.at("mode").get<std::string>()) & 07777;
        evidence.sha256 = file.at("sha256").get<std::string>();
        if (!GetTime(file, "mtime", evidence.modified) || !GetTime(file, "ctime", evidence.changed) ||
            !GetTime(file, "created", evidence.born) || !GetTime(file, "accessed", evidence.accessed)) {
            whyNot = "one of its times is not readable";
            return false;
        }
        // An entry without value_base64 is taken as digested, and must then have a name, size and
        // sha256, or the read fails.
        for (const Json& attribute : file.at("xattrs")) {
            if (!attribute.contains("value_base64")) {
                record.digestedAttributes.push_back({attribute.at("name").get<std::string>(),
                                                     attribute.at("size").get<std::uint64_t>(),
                                                     attribute.at("sha256").get<std::string>()});
                continue;
            }
            std::string value;
            if (!FromBase64(attribute.at("value_base64").get<std::string>(), value)) {
                whyNot = "an extended attribute is not readable";
                return false;
            }
            evidence.attributes.emplace_back(attribute.at("name").get<std::string>(), value);
        }
        // `taken` becomes true only once every field has been read.
        evidence.taken = true;
        return true;
    } catch (const std::exception& error) {
        // Parse, missing-key and type errors from nlohmann, and failures of stoull and stoul, all
        // land here with their own message as the reason.
        whyNot = error.what();
        return false;
    }
}

bool IsPlainAbsolutePath(const std::string& path) {
    // A plain path needs a leading '/' and at least one name, and no trailing slash, empty name,
    // "." or "..". So "/a/b" passes, while "/a//b", "/a/./b" and "/" fail.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view name(path.data() + start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string RestoreMarkJson(const RestoreMark& mark) {
    Json json;
    json["id"] = mark.id;
    json["folder_base64"] = Base64Of(mark.folder);
    json["name_base64"] = Base64Of(mark.name);
    json["partial"] = mark.partial;
    json["device"] = std::to_string(mark.device);
    json["inode"] = std::to_string(mark.inode);
    return json.dump();
}

bool ReadRestoreMark(const std::string& text, RestoreMark& mark) {
    try {
        const Json json = Json::parse(text);
        mark.id = json.at("id").get<std::string>();
        mark.partial = json.at("partial").get<std::string>();
        mark.device = std::stoull(json.at("device").get<std::string>());
        mark.inode = std::stoull(json.at("inode").get<std::string>());
        return FromBase64(json.at("folder_base64").get<std::string>(), mark.folder) &&
               FromBase64(json.at("name_base64").get<std::string>(), mark.name) &&
               (mark.folder == "/" || IsPlainAbsolutePath(mark.folder)) && !mark.name.empty() &&
               mark.name.find('/') == std::string::npos && mark.name != "." && mark.name != ".." &&
               mark.partial.find('/') == std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}
