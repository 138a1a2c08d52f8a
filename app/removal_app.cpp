// Start-up of the Windows program: reads the command line and runs the
// window or the batch scan.
#include "app/command_line.h"
#include "app/restart.h"
#include "report/batch_scan.h"
#include "ui/removal_window.h"
#include "ui/win_app.h"

namespace {

class CRemovalApp : public CWinApp {
public:
    bool InitInstance() override;
};

CRemovalApp theApp;

// Every option is matched in lower case, and the paths are used lowered.
bool CRemovalApp::InitInstance() {
    EnableDialogControls();
    char* commandLine = CommandLine();
    LowerAsciiInPlace(commandLine);
    int count = 0;
    char** arguments = SplitCommandLine(commandLine, &count);
    if (arguments == nullptr) return false;  // nothing can be understood: do nothing
    const BatchOptions options = ScanOptions(count, arguments);

    if (!options.silent) {
        RunRemovalWindow(*this);
        return false;
    }
    if (options.targetPath == nullptr) return false;

    BatchTotals totals;
    if (options.logPath != nullptr) totals.log = OpenReportLog(options.logPath);
    RunBatchScan(options.targetPath, totals);
    if (options.restart) RestartComputer(0);  // a batch run ends with status 0 in every case
    return false;
}

}  // namespace
