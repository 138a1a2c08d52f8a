/*
 * Turns a Writer into report material: named fields for the JSON report and the journal, and one
 * escaped sentence for a terminal row. Only facts the Writer actually holds become fields. The
 * sentence picks the most specific account it can: a share client first, then a known process, and
 * otherwise why the writer is unknown.
 */
#include "linux/shared/writer.h"

#include "linux/shared/escaped_name.h"

std::vector<WriterField> WriterFields(const Writer& writer) {
    std::vector<WriterField> fields;
    using Kind = WriterField::Kind;
    // Empty text means the fact is unknown, so `add` leaves the field out rather than emitting an
    // empty value.
    const auto add = [&fields](const char* ecsName, const char* journalName, const std::string& text,
                               Kind kind = Kind::Text) {
        if (!text.empty()) fields.push_back({ecsName, journalName, text, kind});
    };
    // A pid of 0 marks the process as unknown, so its command and executable are left out with it.
    if (writer.pid != 0) {
        add("process.pid", "FIXTARNEL_WRITER_PID", std::to_string(writer.pid), Kind::Number);
        add("process.name", "FIXTARNEL_WRITER_COMMAND", writer.command);
        add("process.executable", "FIXTARNEL_WRITER_EXECUTABLE", writer.executable);
    }
    // A uid of -1 marks the user as unknown.
    if (writer.uid >= 0) {
        add("user.id", "FIXTARNEL_WRITER_UID", std::to_string(writer.uid));
        add("user.name", "FIXTARNEL_WRITER_USER", writer.userName);
    }
    if (!writer.clientIp.empty()) {
        add("client.ip", "FIXTARNEL_CLIENT_IP", writer.clientIp);
        // The port is always added once an address is known, even when it is 0, because its text
        // "0" is not empty.
        add("client.port", "FIXTARNEL_CLIENT_PORT", std::to_string(writer.clientPort), Kind::Number);
        add("client.domain", "FIXTARNEL_CLIENT_WORKSTATION", writer.workstation);
        // Nothing checks the name a client gives its machine.
        if (!writer.workstation.empty())
            add("fixtarnel.writer.workstation_claimed", "FIXTARNEL_CLIENT_WORKSTATION_CLAIMED", "true", Kind::Flag);
        add("client.user.name", "FIXTARNEL_CLIENT_USER", writer.clientUser);
    }
    // Added last and only when set, so a fully known writer carries no such field.
    add("fixtarnel.writer.unknown", "FIXTARNEL_WRITER_UNKNOWN", writer.whyUnknown);
    return fields;
}

// Every name in it is chosen by others (accounts, commands, workstations),
// so it is escaped: the sentence stays one line wherever it is written.
std::string BriefWriter(const Writer& writer) {
    // The user is named in the first form available: the escaped name, then "uid 1000" when only
    // the id is known, then "an unknown user".
    const std::string user = !writer.userName.empty() ? EscapedName(writer.userName.c_str())
                             : writer.uid >= 0        ? "uid " + std::to_string(writer.uid)
                                                      : "an unknown user";
    if (!writer.clientIp.empty()) {
        std::string text = "written by " + user + " from " + writer.clientIp;
        if (!writer.workstation.empty()) text += " (" + EscapedName(writer.workstation.c_str()) + ")";
        return text;
    }
    // The process form needs both a command and a known uid; with a pid of 0 it would print "pid
    // 0".
    if (!writer.command.empty() && writer.uid >= 0)
        return "written by " + user + " (" + EscapedName(writer.command.c_str()) + ", pid " +
               std::to_string(writer.pid) + ")";
    // Without a name, the owner appears as its numeric uid.
    std::string owner = !writer.fileOwnerName.empty() ? EscapedName(writer.fileOwnerName.c_str())
                                                      : std::to_string(writer.fileOwnerUid);
    return "writer unknown: " + EscapedName(writer.whyUnknown.c_str()) + "; the file's owner is " + owner;
}
