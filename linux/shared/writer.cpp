#include "linux/shared/writer.h"

std::vector<WriterField> WriterFields(const Writer& writer) {
    std::vector<WriterField> fields;
    using Kind = WriterField::Kind;
    const auto add = [&fields](const char* ecsName, const char* journalName, const std::string& text,
                               Kind kind = Kind::Text) {
        if (!text.empty()) fields.push_back({ecsName, journalName, text, kind});
    };
    if (writer.pid != 0) {
        add("process.pid", "FIXTARNEL_WRITER_PID", std::to_string(writer.pid), Kind::Number);
        add("process.name", "FIXTARNEL_WRITER_COMMAND", writer.command);
        add("process.executable", "FIXTARNEL_WRITER_EXECUTABLE", writer.executable);
    }
    if (writer.uid >= 0) {
        add("user.id", "FIXTARNEL_WRITER_UID", std::to_string(writer.uid));
        add("user.name", "FIXTARNEL_WRITER_USER", writer.userName);
    }
    if (!writer.clientIp.empty()) {
        add("client.ip", "FIXTARNEL_CLIENT_IP", writer.clientIp);
        add("client.port", "FIXTARNEL_CLIENT_PORT", std::to_string(writer.clientPort), Kind::Number);
        add("client.domain", "FIXTARNEL_CLIENT_WORKSTATION", writer.workstation);
        // Nothing checks the name a client gives its machine.
        if (!writer.workstation.empty())
            add("fixtarnel.writer.workstation_claimed", "FIXTARNEL_CLIENT_WORKSTATION_CLAIMED", "true", Kind::Flag);
        add("client.user.name", "FIXTARNEL_CLIENT_USER", writer.clientUser);
    }
    add("fixtarnel.writer.unknown", "FIXTARNEL_WRITER_UNKNOWN", writer.whyUnknown);
    return fields;
}

std::string BriefWriter(const Writer& writer) {
    const std::string user = !writer.userName.empty() ? writer.userName
                             : writer.uid >= 0        ? "uid " + std::to_string(writer.uid)
                                                      : "an unknown user";
    if (!writer.clientIp.empty()) {
        std::string text = "written by " + user + " from " + writer.clientIp;
        if (!writer.workstation.empty()) text += " (" + WorkstationInLine(writer.workstation) + ")";
        return text;
    }
    if (!writer.command.empty() && writer.uid >= 0)
        return "written by " + user + " (" + writer.command + ", pid " + std::to_string(writer.pid) + ")";
    std::string owner = !writer.fileOwnerName.empty() ? writer.fileOwnerName : std::to_string(writer.fileOwnerUid);
    return "writer unknown: " + writer.whyUnknown + "; the file's owner is " + owner;
}

std::string WorkstationInLine(const std::string& workstation) {
    std::string text;
    for (const char c : workstation) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kDigits[] = "0123456789abcdef";
            text += "\\x";
            text += kDigits[byte >> 4];
            text += kDigits[byte & 15];
        } else {
            text += c;
        }
    }
    return text;
}
