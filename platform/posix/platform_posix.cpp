// The seam on Linux: one table of calls, each defined in the file of its
// concern (calls.h).
#include "platform/posix/calls.h"
#include "platform/posix/descriptor_lending.h"
#include "platform/posix/folder.h"
#include "platform/posix/process_events.h"

namespace platform {

namespace {

// Each entry points at the Linux definition of that call, found in the file of its concern.
// Designated initializers must follow the order in which Calls declares its members, so a new
// entry goes where its member is declared. Any member left unnamed is value-initialized, which
// leaves a function pointer null.
constexpr Calls kPosixCalls = {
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
    .targetKind = TargetKindOf,
    .sizeInFolder = SizeInFolder,
    .folderIdentity = FolderIdentityOf,
    .describePath = DescribePath,
    .resolvePath = ResolvePath,
    .mayChangeFolder = MayChangeFolder,
    .workingFolder = WorkingFolder,
    .openToRead = OpenToRead,
    .writeRegularFile = WriteRegularFile,
    .fileStatus = FileStatusOf,
    .eachFileAttribute = EachFileAttribute,
    .userName = UserName,
    .groupName = GroupName,
    .hostName = HostName,
    .effectiveUser = EffectiveUser,
    .effectiveGroup = EffectiveGroup,
    .openMissingStandardStreams = OpenMissingStandardStreams,
    .isTerminal = IsTerminal,
    .terminalColumns = TerminalColumns,
    .standardOutputIs = StandardOutputIs,
    .onStopSignals = OnStopSignals,
    .ignoreBrokenPipes = IgnoreBrokenPipes,
    .allowEveryDescriptor = AllowEveryDescriptor,
    .descriptorsAllowed = DescriptorsAllowed,
    .openDatagramSocket = OpenDatagramSocket,
    .sendDatagram = SendDatagram,
    .openQuarantine = OpenQuarantine,
    .createNameless = CreateNameless,
    .nameNameless = NameNameless,
    .appendToFile = AppendToFile,
    .createFile = CreateFile,
    .renameWithoutReplacing = RenameWithoutReplacing,
    .statusInFolder = StatusInFolder,
    .writeWhole = WriteWhole,
    .lockFile = LockFile,
    .flushFolder = FlushFolder,
    .giveOwner = GiveOwner,
    .giveMode = GiveMode,
    .giveAttribute = GiveAttribute,
    .giveTimes = GiveTimes,
    .randomBytes = RandomBytes,
    .createFileLike = CreateFileLike,
    .copyContent = CopyContent,
    .createMemoryFile = CreateMemoryFile,
    .sealedCopy = SealedCopy,
    .flushFile = FlushFile,
    .replaceFile = ReplaceFile,
    .removeFile = RemoveFile,
    .pathToOpenFile = PathToOpenFile,
    .openReportFile = OpenReportFile,
    .startWatching = StartWatching,
    .waitForFileEvents = WaitForFileEvents,
    .openWatchedFolder = OpenWatchedFolder,
    .inWatchedFolder = InWatchedFolder,
    .stopWatching = StopWatching,
    .startProcessEvents = StartProcessEvents,
    .waitForProcessEvents = WaitForProcessEvents,
    .interruptProcessEvents = InterruptProcessEvents,
    .processEventsPending = ProcessEventsPending,
    .stopProcessEvents = StopProcessEvents,
    .openProcess = OpenProcess,
    .processIdentity = ProcessIdentity,
    .uniquePidfsInodes = UniquePidfsInodes,
    .describeProcess = DescribeProcess,
    .processPeer = ProcessPeer,
    .processNamed = ProcessNamed,
    .eachProcessNamed = EachProcessNamed,
    .processArguments = ProcessArguments,
    .rootsOwn = RootsOwn,
    .runProgram = RunProgram,
    .startConfinedWorker = StartConfinedWorker,
    .waitForWorker = WaitForWorker,
    .endWorker = EndWorker,
    .sendToWorker = SendToWorker,
    .receiveFromWorker = ReceiveFromWorker,
    .writeFromWorker = WriteFromWorker,
    .hasLandlock = HasLandlock,
};

}  // namespace

// Callers reach the calls through this copy, not through the constant table, so an entry replaced
// here changes what every caller gets. ProcessIdentity, for one, asks g_platform.uniquePidfsInodes
// rather than calling UniquePidfsInodes itself. Being copied from a constexpr table, it holds
// every entry before any dynamic initializer runs.
Calls g_platform = kPosixCalls;

// Returns the untouched constant table, whatever has been replaced in g_platform, so entries
// swapped there can be put back by copying from it.
const Calls& DefaultCalls() {
    return kPosixCalls;
}

}  // namespace platform
