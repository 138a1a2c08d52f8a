#include "linux/shared/writer.h"

std::vector<WriterField> WriterFields(const Writer& writer) {
    std::vector<WriterField> fields;
    const auto add = [&fields](const char* ecsName, const char* journalName, const std::string& text,
                               bool isNumber = false) {
        if (!text.empty()) fields.push_back({ecsName, journalName, text, isNumber});
    };
    if (writer.pid != 0) {
        add("process.pid", "FIXTARNEL_WRITER_PID", std::to_string(writer.pid), true);
        add("process.name", "FIXTARNEL_WRITER_COMMAND", writer.command);
        add("process.executable", "FIXTARNEL_WRITER_EXECUTABLE", writer.executable);
    }
    if (writer.uid >= 0) {
        add("user.id", "FIXTARNEL_WRITER_UID", std::to_string(writer.uid));
        add("user.name", "FIXTARNEL_WRITER_USER", writer.userName);
    }
    if (!writer.clientIp.empty()) {
        add("client.ip", "FIXTARNEL_CLIENT_IP", writer.clientIp);
        add("client.port", "FIXTARNEL_CLIENT_PORT", std::to_string(writer.clientPort), true);
        add("client.domain", "FIXTARNEL_CLIENT_WORKSTATION", writer.workstation);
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
        if (!writer.workstation.empty()) text += " (" + writer.workstation + ")";
        return text;
    }
    if (!writer.command.empty() && writer.uid >= 0)
        return "written by " + user + " (" + writer.command + ", pid " + std::to_string(writer.pid) + ")";
    std::string owner = !writer.fileOwnerName.empty() ? writer.fileOwnerName : std::to_string(writer.fileOwnerUid);
    return "writer unknown: " + writer.whyUnknown + "; the file's owner is " + owner;
}
