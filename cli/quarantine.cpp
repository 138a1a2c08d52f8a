#include "cli/quarantine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using platform::g_platform;

namespace {

constexpr std::size_t kMaxNameBytes = 255;
// Enough for any real collision; past it something is wrong with the folder.
constexpr int kMaxAttempts = 10000;

const char* BaseName(const platform::FileRef& file) {
    if (file.folder != nullptr) return file.name;
    const char* slash = std::strrchr(file.path, '/');
    return slash != nullptr ? slash + 1 : file.path;
}

}  // namespace

std::string QuarantineName(const char* name, int attempt) {
    char suffix[16] = "";
    if (attempt > 0) std::snprintf(suffix, sizeof suffix, ".%d", attempt);
    const std::size_t kept = std::min(std::strlen(name), kMaxNameBytes - std::strlen(suffix));
    std::string chosen;
    chosen.reserve(kept + sizeof suffix);
    chosen.append(name, kept).append(suffix);
    return chosen;
}

std::unique_ptr<Quarantine> Quarantine::Adopt(const char* path, platform::Folder* folder) {
    platform::FileIdentity identity;
    if (!g_platform.folderIdentity(folder, &identity)) {
        g_platform.closeFolder(folder);
        return nullptr;
    }
    return std::unique_ptr<Quarantine>(new Quarantine(path, folder, identity));
}

std::unique_ptr<Quarantine> Quarantine::Open(const char* path, const char** whyNot) {
    platform::Folder* folder = g_platform.openQuarantine(path, whyNot);
    if (folder == nullptr) return nullptr;
    std::unique_ptr<Quarantine> quarantine = Adopt(path, folder);
    if (quarantine == nullptr) {
        *whyNot = std::strerror(errno);
        return nullptr;
    }
    // Redundant by construction: the original stays until its copy is whole.
    g_platform.sweepPartialCopies(
        folder,
        [](void* quarantinePath, const char* name) {
            std::fprintf(stderr, "fixtarnel: removed '%s%s', a partial copy left by an interrupted move\n",
                         static_cast<const std::string*>(quarantinePath)->c_str(), name);
        },
        &quarantine->m_path);
    return quarantine;
}

std::unique_ptr<Quarantine> Quarantine::OpenExisting(const char* path) {
    platform::Folder* folder = g_platform.openFolder(nullptr, path, path);
    return folder != nullptr ? Adopt(path, folder) : nullptr;
}

Quarantine::Quarantine(const char* path, platform::Folder* folder, const platform::FileIdentity& identity)
    : m_path(path), m_folder(folder), m_identity(identity) {
    if (m_path.empty() || m_path.back() != '/') m_path += '/';
}

Quarantine::~Quarantine() {
    g_platform.closeFolder(m_folder);
}

ScanVerdict Quarantine::Take(const platform::FileRef& carrier, std::string& movedTo) const {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        const std::string name = QuarantineName(BaseName(carrier), attempt);
        switch (g_platform.moveFile(carrier, m_folder, name.c_str())) {
        case platform::MoveResult::Moved:
            movedTo = m_path + name;
            return ScanVerdict::Moved;
        case platform::MoveResult::NameTaken:
            continue;
        case platform::MoveResult::Failed:
            return ScanVerdict::RemoveFailed;
        }
    }
    return ScanVerdict::RemoveFailed;
}
