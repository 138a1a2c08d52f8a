/*
 * Carries out the listing and restoring commands on a quarantine that must already exist, so
 * neither command creates a folder. Listing prints one tab-separated row per item and, for items
 * with a record, one ECS line to the JSON report. Restoring turns each argument, or every item for
 * --all, into a Request, settles leftovers first, then calls Quarantine::Restore for each. Each
 * outcome goes to the rows, the JSON report and the system journal. The exit status is 0, or 2 as
 * soon as anything was refused or the rows could not be written.
 */
#include "linux/quarantine/quarantine_commands.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/walk.h"
#include "linux/quarantine/quarantine.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/reports/system_journal.h"

namespace {

// Exit statuses: 2 covers an unusable quarantine, any refused item and rows that could not be
// written.
constexpr int kExitDone = 0;
constexpr int kExitRefused = 2;

// Uses OpenExisting rather than Open, so a mistyped path is reported instead of becoming a new
// empty quarantine; the text of errno is shown only when no reason came back.
std::unique_ptr<Quarantine> OpenOrSay(const char* path) {
    const char* whyNot = nullptr;
    std::unique_ptr<Quarantine> quarantine = Quarantine::OpenExisting(path, &whyNot);
    if (quarantine == nullptr)
        std::fprintf(stderr, "fixtarnel: cannot open the quarantine folder '%s': %s\n", EscapedName(path).c_str(),
                     whyNot != nullptr ? whyNot : std::strerror(errno));
    return quarantine;
}

// Rows that could not all be written are a failure, said on stderr.
int Finished(std::FILE* rows, int status) {
    // ferror also catches a failed fprintf earlier on the stream, even when this final flush
    // succeeds; errno then describes the latest failing call only.
    if (std::fflush(rows) == 0 && std::ferror(rows) == 0) return status;
    std::fprintf(stderr, "fixtarnel: cannot write the rows to %s: %s\n", rows == stdout ? "stdout" : "stderr",
                 std::strerror(errno));
    return kExitRefused;
}

// The ECS fields of an item: the carrier as its record describes it, and
// where it is kept.
void AddItemFields(EcsDocument& document, const Quarantine& quarantine, const QuarantineRecord& record) {
    AddFilePath(document, record.originalPath.c_str());
    AddFileEvidence(document, record.evidence);
    AddThreat(document, record.threat.c_str());
    document.Text("fixtarnel.quarantine.id", record.id);
    // The item's file is the quarantine path, which ends with '/', followed directly by the id.
    document.Path("fixtarnel.quarantine.path", (quarantine.path() + record.id).c_str(),
                  "fixtarnel.quarantine.path_base64");
    document.Time("fixtarnel.quarantine.taken", record.taken);
    document.Text("fixtarnel.quarantine.moved_by", record.method);
}

// One item asked for, or why none can be.
struct Request {
    std::string asked;  // as given, for the rows
    const QuarantineItem* item = nullptr;
    std::string whyNot;
};

// An argument shaped like an id is matched by id alone; anything else is made a path from the root
// and compared with each record's original path, so items without a record can never match a path.
Request Find(const std::vector<QuarantineItem>& items, const char* asked) {
    Request request;
    request.asked = asked;
    if (IsItemId(asked)) {
        for (const QuarantineItem& item : items)
            if (item.id == asked) request.item = &item;
        if (request.item == nullptr) request.whyNot = "there is no such item in the quarantine";
        return request;
    }
    const std::string path = PathFromRoot(asked);
    int found = 0;
    for (const QuarantineItem& item : items)
        if (item.hasRecord && item.record.originalPath == path) {
            request.item = &item;
            ++found;
        }
    if (found == 0) request.whyNot = "no item in the quarantine came from " + path;
    // Two items from /tmp/a give "2 items came from /tmp/a; name one by its id" and no item,
    // rather than restoring either one.
    if (found > 1) {
        request.item = nullptr;
        request.whyNot = std::to_string(found) + " items came from " + path + "; name one by its id";
    }
    return request;
}

}  // namespace

int ListQuarantine(const char* quarantinePath, std::FILE* rows, const RowStyle& style, JsonReport* json) {
    const std::unique_ptr<Quarantine> quarantine = OpenOrSay(quarantinePath);
    if (quarantine == nullptr) return kExitRefused;
    const ReportSource source = ThisReportSource();
    for (const QuarantineItem& item : quarantine->Items()) {
        // An item without a record gets its id, two dashes and the reason in parentheses, and
        // never a JSON line.
        if (!item.hasRecord) {
            std::fprintf(rows, "%s\t-\t-\t(%s)%c", item.id.c_str(), style.Name(item.whyNoRecord).c_str(), style.end());
            continue;
        }
        const QuarantineRecord& record = item.record;
        std::fprintf(rows, "%s\t%s\t%s\t%s%c", record.id.c_str(), IsoTime(record.taken).c_str(), record.threat.c_str(),
                     style.Name(record.originalPath).c_str(), style.end());
        if (json == nullptr) continue;
        EcsDocument document;
        AddEventFields(document, source, "state", "file", "quarantined", true);
        document.Text("message", record.originalPath + ": " + record.threat + " kept as item " + record.id);
        AddItemFields(document, *quarantine, record);
        json->WriteLine(document.Line());
    }
    return Finished(rows, kExitDone);
}

int RestoreItems(const RestoreOrder& order, std::FILE* rows, const RowStyle& style, JsonReport* json,
                 SystemJournal* journal) {
    // The folder the user named, through links if they like: from here on
    // it is its place from the root, which the restore reaches without them.
    std::string into;
    if (order.into != nullptr) {
        char real[PATH_MAX];
        platform::PathFacts facts;
        // errno is saved right after resolvePath, before describePath can change it; when the path
        // resolves but describePath fails, the message falls back to "it is not a folder".
        const bool resolved = platform::g_platform.resolvePath(order.into, real, sizeof real);
        const int error = resolved ? 0 : errno;
        const bool folder = resolved && platform::g_platform.describePath(real, true, &facts) && facts.isFolder;
        if (resolved) into = real;
        if (!folder) {
            std::fprintf(stderr, "fixtarnel: cannot restore into '%s': %s\n", EscapedName(order.into).c_str(),
                         error != 0 ? std::strerror(error) : "it is not a folder");
            return kExitRefused;
        }
    }
    const std::unique_ptr<Quarantine> quarantine = OpenOrSay(order.quarantinePath);
    if (quarantine == nullptr) return kExitRefused;
    // Runs cut short are settled before the items are read, so the requests below see the folder
    // after settling.
    quarantine->SettleUnfinished();
    // Each Request keeps a pointer into this vector, so it must stay unchanged until the loop
    // ends.
    const std::vector<QuarantineItem> items = quarantine->Items();
    std::vector<Request> requests;
    if (order.all) {
        // With --all, items without a record become requests too and are refused below with their
        // reason.
        for (const QuarantineItem& item : items) requests.push_back({item.id, &item, {}});
    } else {
        for (const char* asked : *order.asked) requests.push_back(Find(items, asked));
    }

    const ReportSource source = ThisReportSource();
    bool refused = false;
    std::set<std::string> namesGiven;  // in the folder --to names
    for (Request& request : requests) {
        std::string destination;
        std::string warnings;
        bool restored = false;
        // A missing record is checked first; a mail message can only be restored with --to,
        // because it has no original place of its own.
        if (request.item != nullptr && !request.item->hasRecord)
            request.whyNot = "it has no record to restore it by: " + request.item->whyNoRecord;
        else if (request.item != nullptr && request.item->record.method == "message" && order.into == nullptr)
            request.whyNot = "a mail message has no place of its own: restore it with --to=FOLDER";
        if (request.whyNot.empty()) {
            const QuarantineRecord& record = request.item->record;
            destination = record.originalPath;
            if (order.into != nullptr) {
                // Items from different folders may share a name: the second
                // and later ones of a run take their id before it.
                std::string name = record.originalPath.substr(record.originalPath.rfind('/') + 1);
                if (!namesGiven.insert(name).second) name = record.id + "-" + name;
                destination = into;
                if (destination.back() != '/') destination += '/';
                destination += name;
            }
            restored = quarantine->Restore(record, destination, request.whyNot, warnings);
        }
        // A single refusal is enough to make the exit status 2, but the remaining requests are
        // still attempted.
        refused = refused || !restored;
        const std::string shown = style.Name(request.asked);
        if (restored && warnings.empty())
            std::fprintf(rows, "%s\trestored to %s%c", shown.c_str(), style.Name(destination).c_str(), style.end());
        else if (restored)
            std::fprintf(rows, "%s\trestored to %s without its %s%c", shown.c_str(), style.Name(destination).c_str(),
                         warnings.c_str(), style.end());
        else
            std::fprintf(rows, "%s\tnot restored: %s%c", shown.c_str(), style.Name(request.whyNot).c_str(),
                         style.end());
        // Flushed per request, so each row appears as its restore finishes rather than at the end.
        std::fflush(rows);
        // Without a record there is no evidence to report and nothing for the journal. The JSON
        // event names the argument by id when it looks like one, and otherwise by its path from
        // the root.
        if (request.item == nullptr || !request.item->hasRecord) {
            if (json != nullptr) {
                EcsDocument document;
                AddEventFields(document, source, "event", "file", "restored", false);
                document.Text("event.reason", request.whyNot);
                document.Text("message", request.asked + ": not restored: " + request.whyNot);
                if (IsItemId(request.asked)) document.Text("fixtarnel.quarantine.id", request.asked);
                else AddFilePath(document, PathFromRoot(request.asked).c_str());
                json->WriteLine(document.Line());
            }
            continue;
        }
        const QuarantineRecord& record = request.item->record;
        // The reason is null for a full restore, the warnings for a partial one and whyNot for a
        // refusal; the JSON event and the journal both receive it.
        const char* reason = restored ? (warnings.empty() ? nullptr : warnings.c_str()) : request.whyNot.c_str();
        if (json != nullptr) {
            EcsDocument document;
            AddEventFields(document, source, "event", "file", "restored", restored);
            document.Text("event.reason", reason);
            document.Text("message", record.originalPath + (restored ? ": restored to " + destination
                                                                     : std::string(": not restored: ") + reason));
            AddItemFields(document, *quarantine, record);
            if (restored) document.Path("fixtarnel.restored_to", destination.c_str(), "fixtarnel.restored_to_base64");
            json->WriteLine(document.Line());
        }
        if (journal != nullptr) journal->Restored(record, restored, reason);
    }
    // Row write errors take precedence: an unwritable stream returns 2 even when every restore
    // succeeded.
    return Finished(rows, refused ? kExitRefused : kExitDone);
}
