#include "linux/quarantine/quarantine_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/walk.h"
#include "linux/quarantine/quarantine.h"
#include "linux/reports/ecs_document.h"
#include "linux/reports/json_report.h"
#include "linux/reports/row_text.h"
#include "linux/reports/system_journal.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRefused = 2;

std::unique_ptr<Quarantine> OpenOrSay(const char* path) {
    std::unique_ptr<Quarantine> quarantine = Quarantine::OpenExisting(path);
    if (quarantine == nullptr)
        std::fprintf(stderr, "fixtarnel: cannot open the quarantine folder '%s': %s\n", path, std::strerror(errno));
    return quarantine;
}

std::string Shown(std::FILE* rows, const std::string& text) {
    return isatty(fileno(rows)) == 1 ? Printable(text.c_str()) : text;
}

// The ECS fields of an item: the carrier as its record describes it, and
// where it is kept.
void AddItemFields(EcsDocument& document, const Quarantine& quarantine, const QuarantineRecord& record) {
    AddFilePath(document, record.originalPath.c_str());
    AddFileEvidence(document, record.evidence);
    AddThreat(document, record.threat.c_str());
    document.Text("fixtarnel.quarantine.id", record.id);
    document.Path("fixtarnel.quarantine.path", (quarantine.path() + record.id).c_str(),
                  "fixtarnel.quarantine.path_base64");
    document.Time("fixtarnel.quarantine.taken", record.taken);
    document.Text("fixtarnel.quarantine.moved_by", record.method);
}

// The path given on the command line as the record keeps it: from the root.
std::string Absolute(const char* path) {
    if (path[0] == '/') return path;
    char* folder = getcwd(nullptr, 0);
    if (folder == nullptr) return path;
    std::string absolute = folder;
    std::free(folder);
    AppendName(absolute, std::strncmp(path, "./", 2) == 0 ? path + 2 : path);
    return absolute;
}

// One item asked for, or why none can be.
struct Request {
    std::string asked;  // as given, for the rows
    const QuarantineItem* item = nullptr;
    std::string whyNot;
};

Request Find(const std::vector<QuarantineItem>& items, const char* asked) {
    Request request;
    request.asked = asked;
    if (IsItemId(asked)) {
        for (const QuarantineItem& item : items)
            if (item.id == asked) request.item = &item;
        if (request.item == nullptr) request.whyNot = "there is no such item in the quarantine";
        return request;
    }
    const std::string path = Absolute(asked);
    int found = 0;
    for (const QuarantineItem& item : items)
        if (item.hasRecord && item.record.originalPath == path) {
            request.item = &item;
            ++found;
        }
    if (found == 0) request.whyNot = "no item in the quarantine came from " + path;
    if (found > 1) {
        request.item = nullptr;
        request.whyNot = std::to_string(found) + " items came from " + path + "; name one by its id";
    }
    return request;
}

}  // namespace

int ListQuarantine(const char* quarantinePath, std::FILE* rows, JsonReport* json) {
    const std::unique_ptr<Quarantine> quarantine = OpenOrSay(quarantinePath);
    if (quarantine == nullptr) return kExitRefused;
    const ReportSource source = ThisReportSource();
    for (const QuarantineItem& item : quarantine->Items()) {
        if (!item.hasRecord) {
            std::fprintf(rows, "%s\t-\t-\t(%s)\n", item.id.c_str(), item.whyNoRecord.c_str());
            continue;
        }
        const QuarantineRecord& record = item.record;
        std::fprintf(rows, "%s\t%s\t%s\t%s\n", record.id.c_str(), IsoTime(record.taken).c_str(), record.threat.c_str(),
                     Shown(rows, record.originalPath).c_str());
        if (json == nullptr) continue;
        EcsDocument document;
        AddEventFields(document, source, "state", "file", "quarantined", true);
        AddItemFields(document, *quarantine, record);
        json->WriteLine(document.Line());
    }
    std::fflush(rows);
    return kExitDone;
}

int RestoreItems(const RestoreOrder& order, std::FILE* rows, JsonReport* json, SystemJournal* journal) {
    if (order.into != nullptr) {
        struct stat info;
        if (stat(order.into, &info) != 0 || !S_ISDIR(info.st_mode)) {
            std::fprintf(stderr, "fixtarnel: cannot restore into '%s': %s\n", order.into,
                         errno != 0 && !S_ISREG(info.st_mode) ? std::strerror(errno) : "it is not a folder");
            return kExitRefused;
        }
    }
    const std::unique_ptr<Quarantine> quarantine = OpenOrSay(order.quarantinePath);
    if (quarantine == nullptr) return kExitRefused;
    // Records written by someone else could give any file any owner and mode.
    if (!quarantine->IsPrivate()) {
        std::fprintf(stderr, "fixtarnel: cannot restore from '%s': it must belong to you and be writable by no one else\n",
                     order.quarantinePath);
        return kExitRefused;
    }
    const std::vector<QuarantineItem> items = quarantine->Items();
    std::vector<Request> requests;
    if (order.all) {
        for (const QuarantineItem& item : items) requests.push_back({item.id, &item, {}});
    } else {
        for (const char* asked : *order.asked) requests.push_back(Find(items, asked));
    }

    const ReportSource source = ThisReportSource();
    bool refused = false;
    for (Request& request : requests) {
        std::string destination;
        std::string warnings;
        bool restored = false;
        if (request.item != nullptr && !request.item->hasRecord)
            request.whyNot = "it has no record to restore it by: " + request.item->whyNoRecord;
        else if (request.item != nullptr && request.item->record.method == "message" && order.into == nullptr)
            request.whyNot = "a mail message has no place of its own: restore it with --to=FOLDER";
        if (request.whyNot.empty()) {
            const QuarantineRecord& record = request.item->record;
            destination = record.originalPath;
            if (order.into != nullptr) {
                destination = order.into;
                if (destination.empty() || destination.back() != '/') destination += '/';
                destination += record.originalPath.substr(record.originalPath.rfind('/') + 1);
            }
            restored = quarantine->Restore(record, destination, order.into != nullptr, request.whyNot, warnings);
        }
        refused = refused || !restored;
        const std::string shown = Shown(rows, request.asked);
        if (restored && warnings.empty())
            std::fprintf(rows, "%s\trestored to %s\n", shown.c_str(), Shown(rows, destination).c_str());
        else if (restored)
            std::fprintf(rows, "%s\trestored to %s without its %s\n", shown.c_str(), Shown(rows, destination).c_str(),
                         warnings.c_str());
        else
            std::fprintf(rows, "%s\tnot restored: %s\n", shown.c_str(), Shown(rows, request.whyNot).c_str());
        std::fflush(rows);
        if (request.item == nullptr || !request.item->hasRecord) {
            if (json != nullptr) {
                EcsDocument document;
                AddEventFields(document, source, "event", "file", "restored", false);
                document.Text("event.reason", request.whyNot);
                if (IsItemId(request.asked)) document.Text("fixtarnel.quarantine.id", request.asked);
                else AddFilePath(document, Absolute(request.asked.c_str()).c_str());
                json->WriteLine(document.Line());
            }
            continue;
        }
        const QuarantineRecord& record = request.item->record;
        const char* reason = restored ? (warnings.empty() ? nullptr : warnings.c_str()) : request.whyNot.c_str();
        if (json != nullptr) {
            EcsDocument document;
            AddEventFields(document, source, "event", "file", "restored", restored);
            document.Text("event.reason", reason);
            AddItemFields(document, *quarantine, record);
            if (restored) document.Path("fixtarnel.restored_to", destination.c_str(), "fixtarnel.restored_to_base64");
            json->WriteLine(document.Line());
        }
        if (journal != nullptr) journal->Restored(record, restored, reason);
    }
    return refused ? kExitRefused : kExitDone;
}
