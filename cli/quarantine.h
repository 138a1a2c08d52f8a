// The folder that --move puts carriers in, as evidence: private to the
// scanning user, each carrier under its own name, nothing ever replaced.
#pragma once

#include <memory>
#include <string>

#include "cli/scan.h"
#include "engine/removal.h"
#include "platform/platform.h"

class Quarantine {
public:
    // Opens the folder at `path`, creating it (mode 0700) when it is
    // missing; null with the reason in `whyNot` when it cannot be used.
    static std::unique_ptr<Quarantine> Open(const char* path, const char** whyNot);
    // For a dry run, which creates nothing: the folder if it is there, so
    // that the evidence in it is not reported again; else null.
    static std::unique_ptr<Quarantine> OpenExisting(const char* path);
    ~Quarantine();
    Quarantine(const Quarantine&) = delete;
    Quarantine& operator=(const Quarantine&) = delete;

    // Moves a carrier in under its own name, or the first of name.1,
    // name.2, ... that is free, and says in `movedTo` where it now is.
    // Moved, or RemoveFailed with the carrier where it was. Safe from
    // several threads at once: the system settles who gets a name.
    ScanVerdict Take(const platform::FileRef& carrier, CarrierFacts& facts) const;

    const platform::FileIdentity& identity() const { return m_identity; }

private:
    // Takes `folder` over; null (and the folder closed) if its identity
    // cannot be read.
    static std::unique_ptr<Quarantine> Adopt(const char* path, platform::Folder* folder);
    Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity);

    std::string m_path;
    platform::Folder* m_folder;
    platform::FileIdentity m_identity;
};

// The name under which the `attempt`-th try files `name` (the first try
// keeps it), cut so that it still fits a file system's 255-byte limit.
std::string QuarantineName(const char* name, int attempt);
