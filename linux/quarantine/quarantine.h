// The folder that --move puts carriers in, as evidence: private to the
// scanning user (mode 0700), each carrier an item named by its id beside
// a record of what it was and where it came from, and a journal of every
// item taken or given back. Nothing in it is ever replaced.
//
//   DIR/20260314T140926.535012Z-3fa9c1        the carrier, as it was
//   DIR/20260314T140926.535012Z-3fa9c1.json   its record
//   DIR/journal.jsonl                         one line per take and restore
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/removal.h"
#include "linux/shared/outcome.h"
#include "linux/shared/quarantine_record.h"
#include "platform/platform.h"

// One item as a listing shows it: its record, or only its name where the
// record is missing or unreadable (an item kept by an older version, or
// a take cut short).
struct QuarantineItem {
    std::string id;
    bool hasRecord = false;
    QuarantineRecord record;
    std::string whyNoRecord;
};

class Quarantine {
public:
    // Opens the folder at `path`, creating it (mode 0700) when it is
    // missing; null with the reason in `whyNot` when it cannot be used.
    static std::unique_ptr<Quarantine> Open(const char* path, const char** whyNot);
    // For a dry run, which creates nothing, and for listing and restoring:
    // the folder if it is there; else null with errno set.
    static std::unique_ptr<Quarantine> OpenExisting(const char* path);
    ~Quarantine();
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    // Moves a carrier in as a new item and writes its record from the
    // evidence in `facts`; `facts` then says where the item is and its id.
    // Moved, or RemoveFailed with the carrier where it was. Safe from
    // several threads at once: the system settles who gets a name.
    ScanVerdict Take(const platform::FileRef& carrier, const char* threatName, CarrierFacts& facts) const;

    // Keeps a mail message whole as a new item, with a record: its
    // `name` ("QUEUEID.eml") stands where a carrier's original path would,
    // and `method` is "message", which only --restore --to puts back.
    // False, with errno set, when it could not be kept.
    bool KeepMessage(const std::string& message, const char* threatName, const std::string& name,
                     std::string& id) const;

    // Every item, oldest first.
    std::vector<QuarantineItem> Items() const;

    // Puts an item back at `destination` (a path) as its record says: it
    // checks the item's SHA-256 first, opens the destination's folder
    // without following links (`followFolder` allows one for a folder the
    // user named), never replaces a file and creates no folder, then gives
    // back the numeric owner, the mode, the extended attributes and ACLs and
    // the times. The item and its record then leave the quarantine. False,
    // with the reason in `whyNot`, when it was refused and stays.
    // `warnings` gets what could not be given back to a restored file.
    bool Restore(const QuarantineRecord& record, const std::string& destination, bool followFolder,
                 std::string& whyNot, std::string& warnings) const;

    // True when only this user can have put what the folder holds there: a
    // restore trusts its records for owners, modes and places.
    bool IsPrivate() const;

    const platform::FileIdentity& identity() const { return m_identity; }
    const std::string& path() const { return m_path; }

private:
    // Takes `folder` over; null (and the folder closed) if its identity
    // cannot be read.
    static std::unique_ptr<Quarantine> Adopt(const char* path, platform::Folder* folder);
    Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity);

    bool WriteRecord(const QuarantineRecord& record) const;
    void Journal(const char* action, const QuarantineRecord& record) const;
    int Fd() const;

    std::string m_path;  // ends with '/'
    platform::Folder* m_folder;
    platform::FileIdentity m_identity;
};

// A new item's id: the time in UTC to the microsecond, which sorts items
// by when they were taken, and random digits, which keep ids taken in the
// same microsecond apart.
std::string NewItemId();

// True for a name that can be an item's id, and so no path.
bool IsItemId(const std::string& name);
