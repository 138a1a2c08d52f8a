// The seam on Windows: the kernel's file, profile and search calls, ANSI
// entry points only, so that the program runs on the 9x family as on NT.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/wininit_text.h"

namespace platform {

struct Folder {
    HANDLE search;
    bool firstPending;  // FindFirstFileA already delivered the first entry
    WIN32_FIND_DATAA data;
};

namespace {

HANDLE AsHandle(Handle file) {
    return reinterpret_cast<HANDLE>(file);
}

Handle OpenForReading(FileRef& file) {
    const HANDLE handle = CreateFileA(file.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(handle);
}

long Read(Handle file, void* buffer, unsigned long count) {
    DWORD got = 0;
    if (!ReadFile(AsHandle(file), buffer, count, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

// Windows deletes by name; the identity stays unset.
bool QuerySize(Handle file, std::uint32_t* size, FileIdentity*) {
    *size = GetFileSize(AsHandle(file), nullptr);
    return true;
}

bool SeekToStart(Handle file) {
    return SetFilePointer(AsHandle(file), 0, nullptr, FILE_BEGIN) == 0;
}

void Close(Handle file) {
    CloseHandle(AsHandle(file));
}

void ResetAttributes(const FileRef& file) {
    SetFileAttributesA(file.path, FILE_ATTRIBUTE_NORMAL);
}

bool DeleteNow(const FileRef& file) {
    return DeleteFileA(file.path) != 0;
}

bool IsWindows9x() {
    static const bool is9x = (GetVersion() & 0x80000000u) != 0;
    return is9x;
}

// Adds the deletion to the open wininit.ini; true once the line is in it.
bool AddDeletionToOpenFile(HANDLE ini, std::string_view path) {
    const DWORD size = GetFileSize(ini, nullptr);
    if (size == INVALID_FILE_SIZE) return false;
    std::string text;
    try {
        text.resize(size);
        DWORD got = 0;
        if (!ReadFile(ini, text.data(), size, &got, nullptr) || got != size) return false;
        if (!AddWininitDeletion(text, path)) return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The text only grows and its start stays as it was: writing it over
    // the old one leaves no remnant behind.
    DWORD written = 0;
    return SetFilePointer(ini, 0, nullptr, FILE_BEGIN) == 0 &&
           WriteFile(ini, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

// WININIT.EXE runs before long names are available, so it is given the
// file's short name. The profile calls cannot write the key "NUL" once
// per file, hence the edit as text.
bool ScheduleDeletionInWininit(const FileRef& file) {
    char shortPath[MAX_PATH];
    const DWORD shortLength = GetShortPathNameA(file.path, shortPath, sizeof shortPath);
    const std::string_view path =
        shortLength > 0 && shortLength < sizeof shortPath ? std::string_view(shortPath, shortLength) : file.path;

    static const char kFileName[] = "\\wininit.ini";
    char iniPath[MAX_PATH];
    UINT length = GetWindowsDirectoryA(iniPath, sizeof iniPath);
    if (length == 0 || length >= sizeof iniPath) return false;
    if (iniPath[length - 1] == '\\') --length;  // the root of a drive
    if (length + sizeof kFileName > sizeof iniPath) return false;
    std::memcpy(iniPath + length, kFileName, sizeof kFileName);

    // Nobody else edits the file between our reading and writing it.
    const HANDLE ini = CreateFileA(iniPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ini == INVALID_HANDLE_VALUE) return false;
    const bool scheduled = AddDeletionToOpenFile(ini, path);
    CloseHandle(ini);
    return scheduled;
}

bool DeleteAtReboot(const FileRef& file) {
    return MoveFileExA(file.path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

Folder* OpenFolder(Folder*, const char*, const char* fullPath) {
    static const char kAllEntries[] = "\\*.*";
    char pattern[MAX_PATH];
    const std::size_t length = std::strlen(fullPath);
    if (length + sizeof kAllEntries > sizeof pattern) return nullptr;
    std::memcpy(pattern, fullPath, length);
    std::memcpy(pattern + length, kAllEntries, sizeof kAllEntries);

    auto* folder = new (std::nothrow) Folder;
    if (folder == nullptr) return nullptr;
    folder->search = FindFirstFileA(pattern, &folder->data);
    if (folder->search == INVALID_HANDLE_VALUE) {
        delete folder;
        return nullptr;
    }
    folder->firstPending = true;
    return folder;
}

bool NextEntry(Folder* folder, FolderEntry* entry) {
    if (folder->firstPending)
        folder->firstPending = false;
    else if (!FindNextFileA(folder->search, &folder->data))
        return false;
    const DWORD attributes = folder->data.dwFileAttributes;
    entry->name = folder->data.cFileName;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        entry->kind = EntryKind::File;
    else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        entry->kind = EntryKind::Skip;  // a junction or link: entering it could loop
    else
        entry->kind = EntryKind::Folder;
    return true;
}

void CloseFolder(Folder* folder) {
    FindClose(folder->search);
    delete folder;
}

void DeleteMachineValue(const char* subkey, const char* valueName) {
    HKEY key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, subkey, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, valueName);
    RegCloseKey(key);
}

bool EnableRestartRight() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges = {};  // a failed lookup leaves an identifier that cannot be enabled
    LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // A privilege the account does not hold is reported only through the
    // last error; the call itself still succeeds.
    const bool enabled = GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return enabled;
}

// EWX_REBOOT alone: programs that are still running may refuse, as they
// would for a restart from the Start menu.
bool RequestRestart() {
    return ExitWindowsEx(EWX_REBOOT, 0) != 0;
}

void ShowMessage(const char* text, const char* caption) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}

void EndProcess(int status) {
    ExitProcess(static_cast<UINT>(status));
}

constexpr Calls kWin32Calls = {
    .openForReading = OpenForReading,
    .read = Read,
    .querySize = QuerySize,
    .seekToStart = SeekToStart,
    .close = Close,
    .resetAttributes = ResetAttributes,
    .deleteFile = DeleteNow,
    .isWindows9x = IsWindows9x,
    .scheduleDeletionInWininit = ScheduleDeletionInWininit,
    .deleteAtReboot = DeleteAtReboot,
    .openFolder = OpenFolder,
    .nextEntry = NextEntry,
    .closeFolder = CloseFolder,
    .deleteMachineValue = DeleteMachineValue,
    .enableRestartRight = EnableRestartRight,
    .requestRestart = RequestRestart,
    .showMessage = ShowMessage,
    .endProcess = EndProcess,
};

}  // namespace

Calls g_platform = kWin32Calls;

const Calls& DefaultCalls() {
    return kWin32Calls;
}

}  // namespace platform
