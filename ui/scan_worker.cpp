// The interactive scan: one worker thread per Scan command. It adds rows
// and marks the scan's start and end with messages sent to the window's
// thread, which serves them in its modal loop, so the window keeps
// painting and answering meanwhile. The path in hand it only publishes:
// the window shows the newest at its own pace, and a clean file never
// waits on the window.
#include "engine/startup_entry.h"
#include "engine/walk.h"
#include "res/resource.h"
#include "ui/removal_dlg.h"

CRemovalDlg* g_pScanDlg = nullptr;

void CRemovalDlg::HandleFileInteractive(platform::FileRef& file) {
    ScanFileInteractive(file, *this, m_nInfected);
}

DWORD WINAPI ScanThreadProc(LPVOID pParam) {
    auto* dialog = static_cast<CRemovalDlg*>(pParam);
    try {
        RemoveStartupEntry();
        dialog->m_nInfected = 0;
        g_pScanDlg = dialog;
        dialog->m_status.SetWindowText(kStatusScanning);
        // Scan and Select Target were disabled before this thread started.

        const WalkActions actions = {
            [](void*, platform::FileRef& file) { g_pScanDlg->HandleFileInteractive(file); },
            [](void* context) { return static_cast<CRemovalDlg*>(context)->m_bStop.load() != 0; },
            nullptr,
            dialog,
        };
        WalkFolder(dialog->m_szTargetPath, actions);

        // A confirmed exit has taken the window off the screen: nobody to tell.
        if (dialog->m_bStop.load() != 0) return 1;
        dialog->SendMessage(CRemovalDlg::kWalkEnded);
        g_pScanDlg->m_status.SetWindowText(kStatusComplete);
        g_pScanDlg->MessageBox(FinalMessage(g_pScanDlg->m_nInfected), "Information", MB_ICONINFORMATION);
    } catch (...) {
        // The scan ends here; the window must not stay without its buttons.
        if (dialog->m_bStop.load() == 0) dialog->SendMessage(CRemovalDlg::kWalkEnded);
    }
    return 1;
}
