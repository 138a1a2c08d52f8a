/*
 * Builds one Elastic Common Schema JSON object from flat, dotted field names, and fills such
 * objects with the fields every report line shares. Each adder formats its value as JSON text at
 * once and appends the name and text to m_fields in call order. Line() then splits every name at
 * its dots into a tree of Nodes, and Write turns that tree into nested objects. The free functions
 * at the end add the event, file, evidence and threat fields. They can be called in any order,
 * because nesting only happens when Line() runs.
 */
#include "linux/reports/ecs_document.h"

#include <cstdio>
#include <cstring>

#include "linux/shared/absolute_path.h"
#include "linux/shared/json_text.h"
#include "platform/platform.h"

const char kEcsVersion[] = "8.11.0";

namespace {

// A node with children is written as an object of them; a node without children is written as its
// stored leaf text.
struct Node {
    std::string name;
    std::string value;  // for a leaf: its JSON text
    std::vector<Node> children;
};

// Searches the children one by one and appends a new child when none matches. Children therefore
// keep the order in which their names were first met, and a repeated name reuses its node.
Node& ChildNamed(Node& parent, const std::string& name) {
    for (Node& child : parent.children)
        if (child.name == name) return child;
    parent.children.push_back({name, {}, {}});
    return parent.children.back();
}

// Fields "file.path" and "file.name" come out as {"file":{"path":...,"name":...}}, with each key
// escaped by AppendJsonString.
void Write(const Node& node, std::string& out) {
    if (node.children.empty()) {
        out += node.value;
        return;
    }
    out += '{';
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, node.children[i].name.c_str());
        out += ':';
        Write(node.children[i], out);
    }
    out += '}';
}

std::string JsonText(const char* value) {
    std::string text;
    AppendJsonString(text, value);
    return text;
}

}  // namespace

void EcsDocument::Text(const char* field, const char* value) {
    if (value != nullptr) m_fields.emplace_back(field, JsonText(value));
}

void EcsDocument::Number(const char* field, long long value) {
    m_fields.emplace_back(field, std::to_string(value));
}

void EcsDocument::Flag(const char* field, bool value) {
    m_fields.emplace_back(field, value ? "true" : "false");
}

// Rounded to three decimals by printf, so 1.23456 is written as 1.235.
void EcsDocument::Decimal(const char* field, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    m_fields.emplace_back(field, text);
}

void EcsDocument::Texts(const char* field, std::initializer_list<const char*> values) {
    Texts(field, std::vector<std::string>(values.begin(), values.end()));
}

// A comma goes before each item except the first, because only then does the list hold more than
// its bracket: {"malware","file"} gives ["malware","file"].
void EcsDocument::Texts(const char* field, const std::vector<std::string>& values) {
    std::string list = "[";
    for (const std::string& value : values) {
        if (list.size() > 1) list += ',';
        AppendJsonString(list, value.c_str());
    }
    m_fields.emplace_back(field, list + ']');
}

void EcsDocument::Time(const char* field, const FileTime& time) {
    if (time.known) Text(field, IsoTime(time));
}

// Each object is serialized whole by its own Line(), so its dotted names nest inside it and not in
// this document.
void EcsDocument::Objects(const char* field, const std::vector<EcsDocument>& objects) {
    std::string list = "[";
    for (const EcsDocument& object : objects) {
        if (list.size() > 1) list += ',';
        list += object.Line();
    }
    m_fields.emplace_back(field, list + ']');
}

// The text field is added whatever the bytes are; only a path that is not valid UTF-8 also gets
// the base64 field.
void EcsDocument::Path(const char* field, const char* path, const char* exactField) {
    Text(field, path);
    if (path != nullptr && !IsValidUtf8(path, std::strlen(path)))
        Text(exactField, Base64(path, std::strlen(path)));
}

// "@timestamp" has no dot to split at; every other name nests at each dot.
std::string EcsDocument::Line() const {
    Node root;
    // If a field name is used again, the later value replaces the earlier one but keeps the first
    // one's position.
    for (const auto& [name, value] : m_fields) {
        Node* node = &root;
        for (std::size_t start = 0;;) {
            const std::size_t dot = name.find('.', start);
            // When no dot is left, dot - start is huge and substr takes the rest.
            // "file.hash.sha256" walks file, then hash, then sha256, and sha256 receives the
            // value.
            node = &ChildNamed(*node, name.substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        node->value = value;
    }
    std::string line;
    Write(root, line);
    return line;
}

ReportSource ThisReportSource() {
    char host[platform::kNameSize] = "";
    if (!platform::g_platform.hostName(host, sizeof host)) host[0] = '\0';
    ReportSource source;
    source.host = host;
    source.version = FIXTARNEL_VERSION;
    return source;
}

void AddEventFields(EcsDocument& document, const ReportSource& source, const char* kind, const char* category,
                    const char* action, bool success, const char* type) {
    document.Time("@timestamp", Now());
    document.Text("ecs.version", kEcsVersion);
    document.Text("event.kind", kind);
    // kind must not be null, because strcmp reads it. A plain event lists only its category; any
    // other kind puts malware first.
    if (std::strcmp(kind, "event") == 0) document.Texts("event.category", {category});
    else document.Texts("event.category", {"malware", category});
    document.Texts("event.type", {type});
    document.Text("event.action", action);
    document.Text("event.outcome", success ? "success" : "failure");
    document.Text("event.dataset", source.dataset);
    document.Text("host.name", source.host);
    document.Text("agent.name", "fixtarnel");
    document.Text("agent.version", source.version);
}

void AddFilePath(EcsDocument& document, const char* givenPath) {
    const std::string absolute = AbsolutePath(givenPath);
    const char* path = absolute.c_str();
    document.Path("file.path", path, "fixtarnel.path_base64");
    // For "/srv/a.exe" the name is "a.exe" and the folder is "/srv". For "/a.exe" the slash is the
    // first character, so the folder is "/".
    const char* slash = std::strrchr(path, '/');
    document.Text("file.name", slash + 1);
    document.Text("file.directory", slash == path ? std::string("/") : std::string(path, slash));
}

void AddFileEvidence(EcsDocument& document, const FileEvidence& evidence) {
    // Nothing is added unless evidence was taken. Size is a JSON number while device, inode, uid
    // and gid are strings, and each time is added only where it is known.
    if (!evidence.taken) return;
    document.Number("file.size", static_cast<long long>(evidence.size));
    document.Text("file.device", DeviceText(evidence));
    document.Text("file.inode", std::to_string(evidence.inode));
    document.Text("file.uid", std::to_string(evidence.uid));
    document.Text("file.gid", std::to_string(evidence.gid));
    if (!evidence.owner.empty()) document.Text("file.owner", evidence.owner);
    if (!evidence.group.empty()) document.Text("file.group", evidence.group);
    document.Text("file.mode", OctalMode(evidence.mode));
    document.Time("file.mtime", evidence.modified);
    document.Time("file.ctime", evidence.changed);
    document.Time("file.created", evidence.born);
    document.Time("file.accessed", evidence.accessed);
    if (!evidence.sha256.empty()) document.Text("file.hash.sha256", evidence.sha256);
}

// "Win32.Tarnel.A@mm(VBS)": the variant in parentheses; the program has none.
void AddThreat(EcsDocument& document, const char* threat) {
    document.Text("rule.name", threat);
    const char* open = std::strchr(threat, '(');
    // The variant is split off only when a ')' follows the '('. Otherwise the whole text is the
    // name and the variant is EXE.
    const char* close = open != nullptr ? std::strchr(open, ')') : nullptr;
    document.Text("threat.software.name", close != nullptr ? std::string(threat, open) : std::string(threat));
    document.Text("fixtarnel.threat.variant", close != nullptr ? std::string(open + 1, close) : std::string("EXE"));
}
