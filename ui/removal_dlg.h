// The main window: pick a folder, scan it on a worker thread, watch the
// status line and the result list, leave through a confirmation.
#pragma once

#include <atomic>
#include <cstdint>

#include "report/interactive_scan.h"
#include "ui/dialog.h"
#include "ui/hyperlink.h"

class CRemovalDlg : public CDialog, private ScanView {
public:
    explicit CRemovalDlg(CWnd* parent = nullptr);
    // No worker outlives the object: a confirmed exit has already waited
    // for the scan to end; any other end of the window stops it here.
    ~CRemovalDlg() override;

    // The per-file action of the scan's walk.
    void HandleFileInteractive(platform::FileRef& file);

    char m_szTargetPath[1040] = {};  // empty until a folder is accepted
    std::int32_t m_nInfected = 0;    // carriers found by the current or last scan
    CHyperLink m_link;
    CStatic m_status;
    CButton m_btnExit;
    CButton m_btnScan;
    CListCtrl m_list;
    std::atomic<std::int32_t> m_bStop{0};  // set once by a confirmed exit
    HICON m_hIcon;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;      // Scan
    void OnCancel() override;  // Exit, Esc, the close box, Alt+F4
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnSysCommand(UINT id, LPARAM lParam) override;
    bool OnPaint() override;
    HICON OnQueryDragIcon() override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    friend DWORD WINAPI ScanThreadProc(LPVOID pParam);
    // Sent by the worker once its walk has ended; answered by EndOfWalk.
    static constexpr UINT kWalkEnded = WM_APP + 1;

    void OnSelectTarget();
    bool IsScanRunning() const;
    void EnableScanControls(BOOL enable) const;
    void WaitForScanEnd();
    // The window's thread: the status line follows the newest path; once
    // the walk has ended it shows the last one and stops following, and
    // Scan and Select Target take clicks again.
    void ShowNewestStatus();
    void EndOfWalk();

    // The worker's thread: the path goes to m_statusSlot, never waiting.
    void ShowStatus(const char* text) override;
    void AddRows(const char* path, const char* const* statusTexts, int count) override;

    HANDLE m_hScanThread = nullptr;
    StatusSlot m_statusSlot;
};

// The window whose scan runs; set by each worker as it starts.
extern CRemovalDlg* g_pScanDlg;

// The scan worker: walks the window's target and shows the outcome.
DWORD WINAPI ScanThreadProc(LPVOID pParam);
