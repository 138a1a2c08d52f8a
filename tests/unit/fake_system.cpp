#include "fake_system.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/forge.h"

using platform::FileRef;
using platform::Handle;

std::vector<unsigned char> ForgedContent(std::uint32_t size, const char* head, std::uint32_t checksum,
                                         unsigned seed) {
    std::vector<unsigned char> data(size);
    for (auto& byte : data) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(seed >> 16);
    }
    for (std::size_t i = 0; i < size && head[i] != '\0'; ++i) data[i] = static_cast<unsigned char>(head[i]);
    if (size >= 6) {
        const auto length = static_cast<std::int32_t>(size);
        EXPECT_TRUE(ForgeChecksum(data.data(), length, length - 4, checksum));
    }
    return data;
}

namespace {

FakeSystem* g_fake = nullptr;

struct OpenFile {
    std::string path;
    std::size_t position = 0;
    int reads = 0;
};
std::map<Handle, OpenFile> g_openFiles;
Handle g_nextHandle = 100;

struct FakeFolder {
    std::string path;
    std::size_t next = 0;
};

void Record(const std::string& event) {
    g_fake->events.push_back(event);
}

FakeSystem::File& FileOf(Handle handle) {
    return g_fake->files.at(g_openFiles.at(handle).path);
}

Handle OpenForReading(FileRef& file) {
    if (g_fake->unopenable.count(file.path) != 0 || g_fake->files.count(file.path) == 0)
        return platform::kNoHandle;
    Record(std::string("open ") + file.path);
    g_openFiles[g_nextHandle] = OpenFile{file.path};
    return g_nextHandle++;
}

long Read(Handle handle, void* buffer, unsigned long count) {
    OpenFile& open = g_openFiles.at(handle);
    const FakeSystem::File& file = FileOf(handle);
    if (++open.reads == file.failingRead) return -1;
    const std::size_t available = file.content.size() - std::min(open.position, file.content.size());
    const std::size_t got = std::min<std::size_t>(count, available);
    std::memcpy(buffer, file.content.data() + open.position, got);
    open.position += got;
    return static_cast<long>(got);
}

bool QuerySize(Handle handle, std::uint32_t* size, platform::FileIdentity*) {
    FakeSystem::File& file = FileOf(handle);
    *size = static_cast<std::uint32_t>(file.content.size());
    if (file.resizeAfterSizeQuery >= 0) file.content.resize(static_cast<std::size_t>(file.resizeAfterSizeQuery));
    return true;
}

bool SeekToStart(Handle handle) {
    g_openFiles.at(handle).position = 0;
    return true;
}

void Close(Handle handle) {
    Record("close " + g_openFiles.at(handle).path);
    g_openFiles.erase(handle);
}

void ResetAttributes(const FileRef& file) {
    Record(std::string("reset ") + file.path);
}

bool DeleteFile(const FileRef& file) {
    Record(std::string("delete ") + file.path);
    if (g_fake->undeletable.count(file.path) != 0) return false;
    return g_fake->files.erase(file.path) != 0;
}

bool IsWindows9x() {
    return g_fake->windows9x;
}

bool ScheduleDeletionInWininit(const FileRef& file) {
    Record(std::string("wininit.ini ") + file.path);
    return g_fake->schedulingWorks;
}

bool DeleteAtReboot(const FileRef& file) {
    Record(std::string("at reboot ") + file.path);
    return g_fake->schedulingWorks;
}

platform::Folder* OpenFolder(platform::Folder* parent, const char* name, const char* fullPath) {
    if (parent != nullptr) {
        // The platform reaches a subfolder by its name within the open parent.
        const std::string& parentPath = reinterpret_cast<FakeFolder*>(parent)->path;
        EXPECT_EQ(std::string(fullPath).substr(0, parentPath.size()), parentPath);
        EXPECT_EQ(std::string(fullPath).substr(std::strlen(fullPath) - std::strlen(name)), name);
    }
    if (g_fake->folders.count(fullPath) == 0) return nullptr;
    Record(std::string("opendir ") + fullPath);
    return reinterpret_cast<platform::Folder*>(new FakeFolder{fullPath});
}

bool NextEntry(platform::Folder* folder, platform::FolderEntry* entry) {
    auto* fake = reinterpret_cast<FakeFolder*>(folder);
    const auto& entries = g_fake->folders.at(fake->path);
    if (fake->next >= entries.size()) return false;
    entry->name = entries[fake->next].name.c_str();
    entry->kind = entries[fake->next].kind;
    ++fake->next;
    return true;
}

void CloseFolder(platform::Folder* folder) {
    auto* fake = reinterpret_cast<FakeFolder*>(folder);
    Record("closedir " + fake->path);
    delete fake;
}

void DeleteMachineValue(const char* subkey, const char* valueName) {
    Record(std::string("delete value ") + subkey + " " + valueName);
}

bool EnableRestartRight() {
    Record("enable restart right");
    return g_fake->restartRightGiven;
}

bool RequestRestart() {
    Record("request restart");
    return g_fake->restartAccepted;
}

void ShowMessage(const char* text, const char* caption) {
    Record(std::string("message ") + caption + ": " + text);
}

void EndProcess(int status) {
    Record("end process " + std::to_string(status));
    throw ProcessEnded{status};
}

}  // namespace

void FakeSystem::Install() {
    g_fake = this;
    g_openFiles.clear();
    // Everything the engine asks goes to the fake; the Linux program's own
    // calls stay real unless a case fakes them.
    platform::Calls calls = platform::DefaultCalls();
    calls.openForReading = OpenForReading;
    calls.read = Read;
    calls.querySize = QuerySize;
    calls.seekToStart = SeekToStart;
    calls.close = Close;
    calls.resetAttributes = ResetAttributes;
    calls.deleteFile = DeleteFile;
    calls.isWindows9x = IsWindows9x;
    calls.scheduleDeletionInWininit = ScheduleDeletionInWininit;
    calls.deleteAtReboot = DeleteAtReboot;
    calls.openFolder = OpenFolder;
    calls.nextEntry = NextEntry;
    calls.closeFolder = CloseFolder;
    calls.deleteMachineValue = DeleteMachineValue;
    calls.enableRestartRight = EnableRestartRight;
    calls.requestRestart = RequestRestart;
    calls.showMessage = ShowMessage;
    calls.endProcess = EndProcess;
    platform::g_platform = calls;
}

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fixtarnel-unit.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create " << pattern;
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::vector<unsigned char>& content) const {
    const std::string full = path_ + "/" + name;
    std::ofstream(full, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    return full;
}
