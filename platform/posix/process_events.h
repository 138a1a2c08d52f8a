// The calls of the seam that tell who writes, filled into the table beside
// the others.
#pragma once

#include "platform/platform.h"

namespace platform {

ProcessWatch* StartProcessEvents();
// Events reach the caller through `each`, which is handed the same `context` pointer passed here;
// EachProcessNamed below uses the same callback-and-context shape for pids.
ProcessWait WaitForProcessEvents(ProcessWatch* watch, void (*each)(void* context, const ProcessEvent& event),
                                 void* context);
void InterruptProcessEvents(ProcessWatch* watch);
bool ProcessEventsPending(ProcessWatch* watch);
void StopProcessEvents(ProcessWatch* watch);
int OpenProcess(int pid);
bool ProcessIdentity(int pidfd, std::uint64_t* identity);
bool UniquePidfsInodes();
bool DescribeProcess(int pidfd, int pid, ProcessFacts* facts);
bool ProcessPeer(int pidfd, int pid, PeerAddress* peer);
bool ProcessNamed(int pid, const char* name);
void EachProcessNamed(const char* name, void (*each)(void* context, int pid), void* context);
bool ProcessArguments(int pidfd, int pid, char* text, std::size_t size, std::size_t* length);
// Besides the pidfd and pid, takes the same FileIdentity, Handle and whyNot buffer with its size
// as WalkToTrustedFile.
bool RootsOwn(int pidfd, int pid, const char* path, FileIdentity* identity, Handle* opened, char* whyNot,
              std::size_t whyNotSize);
int RunProgram(const char* const* arguments, Handle handedOn, char* output, std::size_t size, std::size_t* length,
               int seconds, const std::atomic<bool>* abandon);

}  // namespace platform
