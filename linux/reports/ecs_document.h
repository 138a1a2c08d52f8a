// One object of a JSON Lines report in the Elastic Common Schema, built
// from fields named as ECS names them ("file.hash.sha256") and written
// nested, as SIEMs ingest it without a pipeline of their own. The
// program's own fields live under "fixtarnel.".
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "linux/shared/evidence.h"

// The ECS version every object claims to follow.
extern const char kEcsVersion[];

class EcsDocument {
public:
    // Each adds one field; a null or unknown value adds nothing.
    void Text(const char* field, const char* value);
    void Text(const char* field, const std::string& value) { Text(field, value.c_str()); }
    void Number(const char* field, long long value);
    void Flag(const char* field, bool value);
    void Decimal(const char* field, double value);  // to the thousandth
    void Texts(const char* field, std::initializer_list<const char*> values);
    void Texts(const char* field, const std::vector<std::string>& values);
    void Time(const char* field, const FileTime& time);
    // A list of objects, each written as its own document.
    void Objects(const char* field, const std::vector<EcsDocument>& objects);
    // A path as text and, where it is not valid UTF-8 and so cannot be
    // shown exactly, its bytes in base64 as `exactField`.
    void Path(const char* field, const char* path, const char* exactField);

    // The whole object on one line, without its line end.
    std::string Line() const;

private:
    std::vector<std::pair<std::string, std::string>> m_fields;  // name, JSON value
};

// Who reports, and in which run: the same in every object of a run.
struct ReportSource {
    std::string host;
    std::string version;
    // event.dataset: "fixtarnel.scan", "fixtarnel.watch", "fixtarnel.quarantine",
    // "fixtarnel.mail".
    std::string dataset = "fixtarnel.quarantine";
    std::vector<std::string> targets;  // what a scan or guard was given, absolute
};

// The machine's name and this program's version.
ReportSource ThisReportSource();

// The fields every object opens with: the time, the schema, what kind of
// event it is ("alert", "event", "state"), what it is about ("file",
// "registry"; beside "malware" unless it is a plain event), its type
// ("info", "deletion", "change"), what was done and whether it worked, the
// dataset, and who reports it.
void AddEventFields(EcsDocument& document, const ReportSource& source, const char* kind, const char* category,
                    const char* action, bool success, const char* type = "info");

// The file fields of a path: its whole path, made absolute, name and folder.
void AddFilePath(EcsDocument& document, const char* path);

// The evidence of a carrier as ECS file fields.
void AddFileEvidence(EcsDocument& document, const FileEvidence& evidence);

// The threat's name as the rule that matched, and the software it is, one
// name for every carrier, with the carrier's variant ("EXE", "VBS") apart.
void AddThreat(EcsDocument& document, const char* threat);
