/*
 * Parses a raw message with GMime and walks its MIME tree, decoding every leaf part. The decoded
 * bytes go to the signature check. They go to libarchive when their first bytes match a known
 * archive or compression, and, for text parts, to a search for uuencoded blocks. Each archive
 * member and each uuencoded file goes back through the same steps. MessageWalker carries the
 * limits across the whole walk: the nesting depth, the archive members counted over the whole
 * message, and the decoded-byte budget, after which every step stops. Whatever is left unread is
 * named in check.unchecked, and StartMessageChecks must run before CheckMessage.
 */
#include "linux/mail/message_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmime/gmime.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/signature.h"

namespace {

// A binary leaf or member that is no archive is read only up to this size. Once a read passes it,
// the read stops, and the content is neither judged nor opened.
constexpr std::size_t kLargestCarrier = kExeCarrierSize;
// Enough of a member to know an archive by its first bytes (tar's magic
// lies at 257).
constexpr std::size_t kArchiveHeadBytes = 512;
// The MIME parser's time grows with the square of nested multiparts, and
// each needs a boundary of its own: more than this many in one message is
// an attack on the parser, not mail.
constexpr std::size_t kMaxBoundaries = 10000;

// Counts every "boundary", in any case, anywhere in the raw bytes, headers and bodies alike. The
// first-byte test folds 'B' to 'b' with | 0x20, so strncasecmp runs only where the word could
// start. Input of fewer than 8 bytes counts 0.
std::size_t CountBoundaries(const char* bytes, std::size_t size) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 8 <= size; ++at)
        if ((bytes[at] | 0x20) == 'b' && strncasecmp(bytes + at, "boundary", 8) == 0) ++count;
    return count;
}

// The parser's own word that it stopped going deeper.
void NoteParserWarning(gint64, GMimeParserWarning warning, const gchar*, gpointer check) {
    // Only nesting overflow is recorded; every other parser warning is ignored. It is pushed
    // directly, without the walker's removal of duplicates.
    if (warning == GMIME_CRIT_NESTING_OVERFLOW)
        static_cast<MessageCheck*>(check)->unchecked.push_back("nested deeper than the MIME parser goes");
}

// Checks the bounds before memcmp. Offset 257 with length 5 needs at least 262 bytes, which fits
// within kArchiveHeadBytes.
bool StartsWith(const unsigned char* data, std::size_t size, std::size_t at, const char* magic, std::size_t length) {
    return size >= at + length && std::memcmp(data + at, magic, length) == 0;
}

// The formats and compressions worth opening: what a mail client or the
// user's unpacker would open. Judged by content, never by a name the
// sender chose.
bool LooksLikeArchive(const unsigned char* data, std::size_t size) {
    // Each entry gives an offset, the magic bytes and their length. The length is explicit, so any
    // byte after an embedded zero is compared too.
    static const struct {
        std::size_t at;
        const char* magic;
        std::size_t length;
    } kMagics[] = {
        {0, "PK\x03\x04", 4},           {0, "PK\x05\x06", 4},    {0, "PK\x07\x08", 4},
        {0, "\x1f\x8b", 2},             {0, "BZh", 3},           {0, "\xfd" "7zXZ\x00", 6},
        {0, "7z\xbc\xaf\x27\x1c", 6},   {0, "Rar!\x1a\x07", 6},  {0, "\x28\xb5\x2f\xfd", 4},
        {0, "\x04\x22\x4d\x18", 4},     {0, "MSCF", 4},          {0, "LZIP", 4},
        {0, "\x1f\x9d", 2},             {0, "\x5d\x00\x00", 3},  {0, "!<arch>\n", 8},
        {0, "07070", 5},                {0, "xar!", 4},          {2, "-lh", 3},
        {257, "ustar", 5},
    };
    // Any single match makes the data an archive, so the order of entries does not matter.
    for (const auto& known : kMagics)
        if (StartsWith(data, size, known.at, known.magic, known.length)) return true;
    return false;
}

// "" and "a.zip" give "a.zip"; "a.zip" and "x.exe" give "a.zip/x.exe".
std::string Joined(const std::string& outer, const char* inner) {
    return outer.empty() ? std::string(inner) : outer + '/' + inner;
}

// Lets the unique_ptr free the reader on every return path out of Archive.
struct ArchiveCloser {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// One walker serves one message. It keeps references to the limits and to the check it fills, so
// both must outlive it.
class MessageWalker {
public:
    MessageWalker(const MailLimits& limits, MessageCheck& check) : m_limits(limits), m_check(check) {}

    void Walk(GMimeObject* object, int depth, const std::string& where);

private:
    void Leaf(GMimePart* part, int depth, const std::string& name);
    // Decoded bytes of a part or member: judged, opened as an archive, or
    // searched for uuencoded blocks.
    void Content(const unsigned char* data, std::size_t size, int depth, const std::string& name, bool text);
    void Judge(const unsigned char* data, std::size_t size, const std::string& name);
    void Archive(const unsigned char* data, std::size_t size, int depth, const std::string& name);
    void Member(archive* reader, archive_entry* entry, int depth, const std::string& name, bool drainSkipped);
    void Uuencoded(const unsigned char* data, std::size_t size, int depth, const std::string& name);

    // Takes `bytes` from the decoding budget; false, once said, when it is
    // spent.
    bool Spend(std::uint64_t bytes);
    bool Deeper(int depth, const std::string& name);
    // A linear search keeps one copy of each phrase. Phrases that name different members stay
    // distinct, so each such member is listed.
    void Unchecked(std::string what) {
        if (std::find(m_check.unchecked.begin(), m_check.unchecked.end(), what) == m_check.unchecked.end())
            m_check.unchecked.push_back(std::move(what));
    }

    const MailLimits& m_limits;
    MessageCheck& m_check;
    // Counted across every archive in the message, not per archive.
    std::uint64_t m_members = 0;
    // Once set it stays set, and Walk, Archive and Uuencoded all stop on it.
    bool m_budgetSpent = false;
};

// Adds first, then compares, so decodedBytes can overshoot by the last amount: a limit of 100, at
// 90, spending 16 gives 106 and false. Only the first overrun writes a line, and every later call
// also returns false.
bool MessageWalker::Spend(std::uint64_t bytes) {
    m_check.decodedBytes += bytes;
    if (m_check.decodedBytes <= m_limits.decodedBytes) return true;
    if (!m_budgetSpent) Unchecked("more than " + std::to_string(m_limits.decodedBytes) + " bytes to decode");
    m_budgetSpent = true;
    return false;
}

// The limit itself is allowed. With 16, depth 16 passes and depth 17 is refused, naming the part
// or "the message".
bool MessageWalker::Deeper(int depth, const std::string& name) {
    if (depth <= m_limits.depth) return true;
    Unchecked("nested deeper than " + std::to_string(m_limits.depth) + ": " + (name.empty() ? "the message" : name));
    return false;
}

// The top call is at depth 0. Forwarded messages and multipart children go one level deeper, and
// nothing is walked once the budget is spent.
void MessageWalker::Walk(GMimeObject* object, int depth, const std::string& where) {
    if (object == nullptr || m_budgetSpent || !Deeper(depth, where)) return;
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // An attached message's body is walked one level deeper, under the same name.
        if (inner != nullptr) Walk(g_mime_message_get_mime_part(inner), depth + 1, where);
    } else if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        // A multipart adds no name of its own; each child is one level deeper.
        for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(multipart, i), depth + 1, where);
    } else if (GMIME_IS_PART(object)) {
        const char* file = g_mime_part_get_filename(GMIME_PART(object));
        // A leaf keeps its parent's depth, and its filename, when it has one, is appended to the
        // path.
        Leaf(GMIME_PART(object), depth, file != nullptr ? Joined(where, file) : where);
    }
}

// Decodes a part as far as it can matter: whole when it may be a carrier,
// an archive or a text with uuencoded blocks; otherwise a carrier's size
// plus one byte tells it is none.
void MessageWalker::Leaf(GMimePart* part, int depth, const std::string& name) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return;
    GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
    if (raw == nullptr) return;
    // Rewinds the stream, so decoding starts at the beginning of the content.
    g_mime_stream_reset(raw);
    GMimeStream* decoded = g_mime_stream_filter_new(raw);
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    // Only these three encodings get a decoding filter; any other is read as it stands.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        GMimeFilter* filter = g_mime_filter_basic_new(encoding, FALSE);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded), filter);
        g_object_unref(filter);
    }
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    const bool text = type == nullptr || g_mime_content_type_is_type(type, "text", "*");

    std::vector<unsigned char> bytes;
    bool whole = false;
    // Reads 16 KiB at a time into a buffer on the stack.
    unsigned char chunk[16384];
    for (;;) {
        const gssize got = g_mime_stream_read(decoded, reinterpret_cast<char*>(chunk), sizeof chunk);
        // End of stream and a read error alike end the loop and count as whole.
        if (got <= 0) {
            whole = true;
            break;
        }
        // Each chunk is charged before it is kept. Going over the budget stops the read without
        // judging the part.
        if (!Spend(static_cast<std::uint64_t>(got))) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        // Binary content that has passed the largest carrier size and shows no archive magic can
        // be nothing worth judging, so reading stops early.
        if (bytes.size() > kLargestCarrier && !text && !LooksLikeArchive(bytes.data(), bytes.size())) break;
    }
    g_object_unref(decoded);
    // Only a part read to its end is judged or opened.
    if (whole) Content(bytes.data(), bytes.size(), depth, name, text);
}

void MessageWalker::Content(const unsigned char* data, std::size_t size, int depth, const std::string& name,
                            bool text) {
    // One content can be both judged and opened as an archive.
    if (HasCarrierSize(size)) Judge(data, size, name);
    // Opening as an archive and searching for uuencoded blocks exclude each other. Binary content
    // that is no archive is only judged.
    if (LooksLikeArchive(data, size)) Archive(data, size, depth + 1, name);
    else if (text) Uuencoded(data, size, depth + 1, name);
}

void MessageWalker::Judge(const unsigned char* data, std::size_t size, const std::string& name) {
    const char* threat = nullptr;
    // Only an Infected result is recorded, with the threat name that CheckContent gave.
    if (CheckContent(data, size, &threat) != CheckResult::Infected) return;
    // The content is copied whole into the finding, and an unnamed part gets "(unnamed part)".
    m_check.carriers.push_back({name.empty() ? "(unnamed part)" : name, threat, size,
                                std::string(reinterpret_cast<const char*>(data), size)});
}

void MessageWalker::Archive(const unsigned char* data, std::size_t size, int depth, const std::string& name) {
    // The archive sits one level below the part that holds it, so depth is checked again here.
    if (!Deeper(depth, name)) return;
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    archive* a = reader.get();
    // Every format a user's unpacker opens, but not mtree, whose text
    // form any message could pass for; raw is one compressed file.
    archive_read_support_filter_all(a);
    for (int (*support)(archive*) :
         {archive_read_support_format_7zip, archive_read_support_format_ar, archive_read_support_format_cab,
          archive_read_support_format_cpio, archive_read_support_format_iso9660, archive_read_support_format_lha,
          archive_read_support_format_rar, archive_read_support_format_rar5, archive_read_support_format_tar,
          archive_read_support_format_xar, archive_read_support_format_zip, archive_read_support_format_raw})
        support(a);
    // Data that libarchive cannot open ends here without any unchecked line.
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK) return;
    archive_entry* entry = nullptr;
    int status;
    // Headers returned with a warning are still read.
    while ((status = archive_read_next_header(a, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
        const bool raw = archive_format(a) == ARCHIVE_FORMAT_RAW;
        // Raw without a compression is any bytes at all: no archive.
        if (raw && archive_filter_count(a) <= 1) return;
        // Once the count passes the limit, it stays past it, so every later header in any archive
        // of the message fails here at once.
        if (++m_members > m_limits.members) {
            Unchecked("more than " + std::to_string(m_limits.members) + " archive members");
            return;
        }
        // Compressed streams and solid formats decompress what they skip:
        // that is drained here, against the budget, not inside libarchive.
        const int format = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
        // For compressed input and solid formats, skipping the rest of a member still decompresses
        // it. Member then drains that rest itself and charges it to the budget.
        const bool drainSkipped = archive_filter_count(a) > 1 || format == ARCHIVE_FORMAT_7ZIP ||
                                  format == ARCHIVE_FORMAT_RAR || format == ARCHIVE_FORMAT_RAR_V5 ||
                                  format == ARCHIVE_FORMAT_CAB || format == ARCHIVE_FORMAT_LHA ||
                                  format == ARCHIVE_FORMAT_XAR;
        const char* path = archive_entry_pathname(entry);
        // Raw data has no member names: "a.gz" gives "a.gz/(compressed content)".
        Member(a, entry, depth, Joined(name, raw || path == nullptr ? "(compressed content)" : path), drainSkipped);
        // A spent budget ends the archive, and no damage line is written.
        if (m_budgetSpent) return;
    }
    // A loop that ends on anything but EOF marks the archive damaged. The earlier returns skip
    // this line.
    if (status != ARCHIVE_EOF) Unchecked("damaged archive: " + (name.empty() ? std::string("(unnamed part)") : name));
}

void MessageWalker::Member(archive* reader, archive_entry* entry, int depth, const std::string& name,
                           bool drainSkipped) {
    // Only regular files are read; directories, links and devices are passed over.
    if (archive_entry_filetype(entry) != AE_IFREG) return;
    const bool sizeKnown = archive_entry_size_is_set(entry) != 0;
    const std::uint64_t declared = sizeKnown ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    // A member of unknown size could be anything, so it is treated as a possible carrier.
    const bool mayBeCarrier = !sizeKnown || HasCarrierSize(declared);
    if (archive_entry_is_data_encrypted(entry)) {
        // An encrypted member is noted only when it could be a carrier; otherwise it is skipped
        // silently.
        if (mayBeCarrier) Unchecked("encrypted: " + name);
        return;
    }
    // A carrier's size plus one byte tells a carrier; the first bytes tell
    // an archive. Only an archive is read further.
    std::vector<unsigned char> bytes;
    // A possible carrier is read to one byte past the largest carrier size; any other member is
    // read only far enough to see archive magic.
    std::size_t wanted = mayBeCarrier ? kLargestCarrier + 1 : kArchiveHeadBytes;
    bool whole = false, failed = false;
    for (;;) {
        const std::size_t before = bytes.size();
        // Leaves room for at least one more byte, even after wanted has been reached.
        bytes.resize(std::max(wanted, before + 1));
        const la_ssize_t got = archive_read_data(reader, bytes.data() + before, bytes.size() - before);
        // On a read error, what was already read is kept, but the member is marked failed.
        if (got < 0) {
            bytes.resize(before);
            failed = true;
            break;
        }
        bytes.resize(before + static_cast<std::size_t>(got));
        if (got == 0) {
            whole = true;
            break;
        }
        // Each read is charged to the budget, and going over ends the member.
        if (!Spend(static_cast<std::uint64_t>(got))) return;
        if (bytes.size() < wanted) continue;
        // No magic means the read stops here, not whole. With magic, the target doubles from 512
        // to 1024, 2048 and so on, until the end is reached.
        if (!LooksLikeArchive(bytes.data(), bytes.size())) break;
        wanted = bytes.size() * 2;  // an archive inside: read it whole, within the budget
    }
    if (failed) {
        // An unreadable member is noted only if it could be a carrier.
        if (mayBeCarrier) Unchecked("unreadable member: " + name);
        return;
    }
    if (whole) {
        // Members go to Content as binary, so they are never searched for uuencoded blocks.
        Content(bytes.data(), bytes.size(), depth, name, false);
        return;
    }
    // For formats that can skip cheaply, the rest is left to the next archive_read_next_header.
    if (!drainSkipped) return;
    const void* block;
    std::size_t length;
    la_int64_t offset;
    // Drains and charges the remaining blocks, so skipping in a solid or compressed archive still
    // counts against the budget.
    while (archive_read_data_block(reader, &block, &length, &offset) == ARCHIVE_OK)
        if (!Spend(length)) return;
}

// Where the line "end" closes a uuencoded block that starts at `from`, or
// the end of the text.
std::size_t EndOfUuencodedBlock(const char* text, std::size_t from, std::size_t size) {
    // Trailing CR and LF are stripped before the comparison, so "end\r\n" matches and "ending"
    // does not. The result is the offset where the "end" line starts.
    for (std::size_t line = from; line < size;) {
        const char* end = static_cast<const char*>(std::memchr(text + line, '\n', size - line));
        const std::size_t next = end != nullptr ? static_cast<std::size_t>(end - text) + 1 : size;
        std::size_t length = next - line;
        while (length > 0 && (text[line + length - 1] == '\n' || text[line + length - 1] == '\r')) --length;
        if (length == 3 && std::strncmp(text + line, "end", 3) == 0) return line;
        line = next;
    }
    return size;
}

// "begin 644 name" up to "end": the old way of sending a file in a text
// body, which some mail clients still decode.
void MessageWalker::Uuencoded(const unsigned char* data, std::size_t size, int depth, const std::string& name) {
    // Scans line by line and decodes each begin-to-end block. The scan stops when the budget is
    // spent.
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t line = 0;
    while (line < size && !m_budgetSpent) {
        const char* end = static_cast<const char*>(std::memchr(text + line, '\n', size - line));
        const std::size_t next = end != nullptr ? static_cast<std::size_t>(end - text) + 1 : size;
        unsigned mode = 0;
        int nameAt = 0;
        // A header line must be longer than 10 bytes, start with "begin ", give an octal mode and
        // reach %n. The result is 1 because %n is not counted. For example, "begin 644 a.exe\r\n"
        // gives mode 0644 and a name starting at offset 10.
        if (next - line > 10 && std::strncmp(text + line, "begin ", 6) == 0 &&
            std::sscanf(std::string(text + line, next - line).c_str(), "begin %o %n", &mode, &nameAt) == 1 &&
            nameAt > 0) {
            std::string file(text + line + nameAt, next - line - static_cast<std::size_t>(nameAt));
            while (!file.empty() && (file.back() == '\n' || file.back() == '\r')) file.pop_back();
            // Decoding runs from the line after begin up to the "end" line, or to the end of the
            // text.
            const std::size_t blockEnd = EndOfUuencodedBlock(text, next, size);
            // The output is sized from the encoded length plus 3.
            std::vector<unsigned char> decoded(blockEnd - next + 3);
            // Decoding starts on the line after the header, so the state starts as past the begin
            // line.
            int state = GMIME_UUDECODE_STATE_BEGIN;
            guint32 save = 0;
            const std::size_t length =
                g_mime_encoding_uudecode_step(data + next, blockEnd - next, decoded.data(), &state, &save);
            // The decoded length is charged, and going over the budget ends the search.
            if (!Spend(length)) return;
            // The decoded file is handled as binary, named under the part it came from.
            Content(decoded.data(), length, depth, Joined(name, file.c_str()), false);
            // Resumes at the "end" line, which is then passed over because it is no header.
            line = blockEnd;
            continue;
        }
        line = next;
    }
}

}  // namespace

void StartMessageChecks() {
    // Must run before the first CheckMessage.
    g_mime_init();
}

MessageCheck CheckMessage(const char* bytes, std::size_t size, const MailLimits& limits) {
    MessageCheck check;
    // Runs before parsing, so an overloaded message never reaches GMime. Such a message is
    // reported with this single line.
    if (CountBoundaries(bytes, size) > kMaxBoundaries) {
        check.unchecked.push_back("more than " + std::to_string(kMaxBoundaries) + " MIME boundaries");
        return check;
    }
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes, size);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeParserOptions* options = g_mime_parser_options_new();
    // The callback gets the local check. The options are freed right after construction, so it can
    // fire only during parsing.
    g_mime_parser_options_set_warning_callback(options, NoteParserWarning, &check);
    GMimeMessage* message = g_mime_parser_construct_message(parser, options);
    g_mime_parser_options_free(options);
    g_object_unref(parser);
    // Bytes that GMime cannot build into a message are reported rather than walked.
    if (message == nullptr) {
        check.unchecked.push_back("not a mail message");
        return check;
    }
    // Walks from the root part at depth 0, with an empty path.
    MessageWalker(limits, check).Walk(g_mime_message_get_mime_part(message), 0, std::string());
    // The message is released only after the walk, which reads the parts reached from it.
    g_object_unref(message);
    return check;
}
