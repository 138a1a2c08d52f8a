// The folder that --move puts carriers in, as evidence: private to the
// scanning user (mode 0700), each carrier an item named by its id beside
// a record of what it was and where it came from, and a journal of every
// item taken or given back. Nothing in it is ever replaced, and every file
// in it is made without a name and named once whole.
//
//   DIR/20260314T140926.535012Z-3fa9c1            the carrier's bytes: our own copy, mode 0400
//   DIR/20260314T140926.535012Z-3fa9c1.json       its record
//   DIR/20260314T140926.535012Z-3fa9c1.intent     a move under way (locked), or cut short
//   DIR/20260314T140926.535012Z-3fa9c1.restoring  a restore under way (locked), or cut short
//   DIR/journal.jsonl                             one line per take and restore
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
// a take cut short), or where the item or its record cannot be believed.
struct QuarantineItem {
    std::string id;
    bool hasRecord = false;
    QuarantineRecord record;
    std::string whyNoRecord;
    bool suspect = false;  // not as this program leaves its files: refused, with the reason in whyNoRecord
};

class Quarantine {
public:
    // Opens the folder at `path`, creating it (mode 0700) when it is
    // missing, and settles what runs cut short left; null with the reason
    // in `whyNot` when it cannot be used.
    static std::unique_ptr<Quarantine> Open(const char* path, const char** whyNot);
    // For a dry run, which creates nothing, and for listing and restoring:
    // the folder if it is there and safe to trust; else null with errno
    // and the reason in `whyNot`.
    static std::unique_ptr<Quarantine> OpenExisting(const char* path, const char** whyNot);
    ~Quarantine();
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    // Copies a carrier in as a new item of our own, writes its record from
    // the evidence in `facts`, and only once both are on disk removes the
    // scanned name; `facts` then says where the item is and its id. Moved,
    // or RemoveFailed (errno set) with the carrier where it was. Safe from
    // several threads at once: the system settles who gets a name.
    ScanVerdict Take(const platform::FileRef& carrier, const char* threatName, CarrierFacts& facts) const;

    // Settles the moves and restores that a run cut short left (those no
    // running program holds locked), saying what became of each.
    void SettleUnfinished() const;

    // Keeps a mail message whole as a new item, with a record: its
    // `name` ("QUEUEID.eml") stands where a carrier's original path would,
    // and `method` is "message", which only --restore --to puts back.
    // False, with errno set, when it could not be kept.
    bool KeepMessage(const std::string& message, const char* threatName, const std::string& name,
                     std::string& id) const;

    // Every item, oldest first.
    std::vector<QuarantineItem> Items() const;

    // Puts an item back at `destination` (a path from the root) as its
    // record says: it checks the item and its SHA-256 first, opens the
    // destination's folder one name at a time without following links, makes a
    // new file there, gives it the bytes, the numeric owner, the mode, the
    // extended attributes and ACLs and the times through its descriptor,
    // and only then names it, never replacing a file; it creates no
    // folder. The item and its record then leave the quarantine. False,
    // with the reason in `whyNot`, when it was refused and stays.
    // `warnings` gets what could not be given back to a restored file.
    bool Restore(const QuarantineRecord& record, const std::string& destination, std::string& whyNot,
                 std::string& warnings) const;

    const platform::FileIdentity& identity() const { return m_identity; }
    const std::string& path() const { return m_path; }

private:
    // Takes `folder` over; null (and the folder closed) if its identity
    // cannot be read.
    static std::unique_ptr<Quarantine> Adopt(const char* path, platform::Folder* folder);
    Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity);

    void SettleMove(const QuarantineRecord& intended) const;
    void SettleRestore(const RestoreMark& mark) const;
    void Forget(const std::string& id, const char* suffix) const;
    bool Journal(const char* action, const QuarantineRecord& record) const;

    std::string m_path;  // ends with '/'
    platform::Folder* m_folder;
    platform::FileIdentity m_identity;
    unsigned m_owner;  // whose files alone are believed
};

// A new item's id: the time in UTC to the microsecond, which sorts items
// by when they were taken, and random digits, which keep ids taken in the
// same microsecond apart.
std::string NewItemId();

// `path` from the root, as a record keeps it and a restore can use it: a
// relative one is taken from the working folder, and no "." or ".." is
// left in it.
std::string PathFromRoot(const std::string& path);

// True for a name that can be an item's id, and so no path.
bool IsItemId(const std::string& name);
