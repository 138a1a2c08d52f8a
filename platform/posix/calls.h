// The seam's calls on Linux, each defined in the file of its concern and
// gathered into the one table in platform_posix.cpp: files and folders
// (files.cpp), paths named by the administrator (paths.cpp), evidence of
// open files (file_status.cpp), report files (report_opening.cpp), the
// journal's datagrams (datagrams.cpp), this process (processes.cpp), the
// program's own modules (modules.cpp), confined workers (confinement.cpp),
// the guard's file events (file_events.cpp) and process events
// (process_events.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Files and folders.
Handle OpenForReading(FileRef& file);
long Read(Handle file, void* buffer, unsigned long count);
bool QuerySize(Handle file, std::uint32_t* size, FileIdentity* identity);
bool SeekToStart(Handle file);
void Close(Handle file);
void ResetAttributes(const FileRef&);
bool DeleteNow(const FileRef& file);
bool IsWindows9x();
bool ScheduleDeletionInWininit(const FileRef&);
bool DeleteAtReboot(const FileRef&);
Folder* OpenFolder(Folder* parent, const char* name, const char* fullPath);
bool NextEntry(Folder* folder, FolderEntry* entry);
void DeleteMachineValue(const char*, const char*);
bool TargetKindOf(const char* path, TargetKind* kind);
bool SizeInFolder(const FileRef& file, std::uint64_t* size, bool* isFile);
bool FolderIdentityOf(Folder* folder, FileIdentity* identity);
Folder* OpenQuarantine(const char* path, bool create, const char** whyNot);
bool CopyContent(Handle from, Handle to);
Handle CreateMemoryFile(const char* name);
Handle SealedCopy(Handle from, const char* name);
Handle CreateNameless(Folder* folder, unsigned mode);
bool NameNameless(Handle file, Folder* folder, const char* name);
bool AppendToFile(Folder* folder, const char* name, const char* bytes, std::size_t size);
Handle CreateFile(Folder* folder, const char* name, unsigned mode);
bool RenameWithoutReplacing(Folder* folder, const char* from, const char* to);
bool WriteWhole(Handle file, const void* bytes, std::size_t size);
bool LockFile(Handle file, bool wait);
bool FlushFolder(Folder* folder);
Handle CreateFileLike(Folder* folder, const char* name, Handle model);
bool FlushFile(Handle file);
bool ReplaceFile(Folder* folder, const char* from, const char* to);
bool RemoveFile(Folder* folder, const char* name);
bool PathToOpenFile(Handle file, char* path, std::size_t size);
Handle OpenReportFile(const char* path, ReportWriting writing, const char** whyNot);

// Paths named by the administrator.
bool DescribePath(const char* path, bool followLinks, PathFacts* facts);
bool ResolvePath(const char* path, char* resolved, std::size_t size);
bool MayChangeFolder(const char* path);
bool WorkingFolder(char* path, std::size_t size);
Handle OpenToRead(const char* path);
const char* WriteRegularFile(const char* path, const unsigned char* bytes, std::size_t size);

// Evidence of files, and what a restore gives back to one.
bool FileStatusOf(Handle file, FileStatus* status);
void EachFileAttribute(Handle file, void (*each)(void* context, const char* name, const char* value, std::size_t size),
                       void* context);
bool StatusInFolder(Folder* folder, const char* name, FileStatus* status);
bool GiveOwner(Handle file, std::uint32_t uid, std::uint32_t gid);
bool GiveMode(Handle file, std::uint32_t mode);
bool GiveAttribute(Handle file, const char* name, const void* value, std::size_t size);
bool GiveTimes(Handle file, const FileTime& accessed, const FileTime& modified);

// The journal's datagrams.
Handle OpenDatagramSocket();
bool SendDatagram(Handle socket, const char* path, const char* bytes, std::size_t size);

// This process and the machine.
bool EnableRestartRight();
bool RequestRestart();
void ShowMessage(const char* text, const char* title);
void EndProcess(int status);
bool UserName(std::uint32_t uid, char* name, std::size_t size);
bool GroupName(std::uint32_t gid, char* name, std::size_t size);
bool HostName(char* name, std::size_t size);
std::uint32_t EffectiveUser();
std::uint32_t EffectiveGroup();
void RandomBytes(void* bytes, std::size_t size);
void OpenMissingStandardStreams();
bool IsTerminal(int stream);
int TerminalColumns(int stream);
bool StandardOutputIs(FileIdentity identity);
void OnStopSignals(void (*handler)(int signal));
void IgnoreBrokenPipes();
void AllowEveryDescriptor();
std::uint64_t DescriptorsAllowed();

// The program's own modules.
bool ProgramPath(char* path, std::size_t size);
Handle OpenTrustedFile(const char* path, char* whyNot, std::size_t size);
void* LoadLibrary(Handle file, const char* entry, char* whyNot, std::size_t size);

// Confined workers.
Worker* StartConfinedWorker(const WorkerConfinement& confinement, void (*work)(void* context, Handle channel),
                            void (*unconfined)(void* context, Handle channel, int error), void* context,
                            Handle* channel);
bool WaitForWorker(Worker* worker, int milliseconds);
WorkerEnd EndWorker(Worker* worker, bool killFirst);
WorkerTalk SendToWorker(Handle channel, const void* bytes, std::size_t size,
                        std::chrono::steady_clock::time_point deadline);
WorkerTalk ReceiveFromWorker(Handle channel, void* bytes, std::size_t size,
                             std::chrono::steady_clock::time_point deadline);
bool WriteFromWorker(Handle channel, const void* bytes, std::size_t size);
bool HasLandlock();

}  // namespace platform
