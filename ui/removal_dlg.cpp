#include "ui/removal_dlg.h"

#include <shlobj.h>

#include <cstring>

#include "engine/startup_entry.h"
#include "res/resource.h"
#include "ui/about_dlg.h"
#include "ui/removal_window.h"
#include "ui/win_app.h"

namespace {

// While a scan runs, this timer has the status line show the newest path.
constexpr UINT_PTR kStatusTimer = 1;

}  // namespace

CRemovalDlg::CRemovalDlg(CWnd* parent)
    : CDialog(IDD_REMOVAL_DIALOG, parent),
      m_hIcon(::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME))) {}

CRemovalDlg::~CRemovalDlg() {
    m_bStop = 1;
    WaitForScanEnd();
}

void CRemovalDlg::DoDataExchange(CDataExchange* pDX) {
    DDX_Control(pDX, IDC_LINK, m_link);
    DDX_Control(pDX, IDC_STATUS_LINE, m_status);
    DDX_Control(pDX, IDCANCEL, m_btnExit);
    DDX_Control(pDX, IDOK, m_btnScan);
    DDX_Control(pDX, IDC_RESULT_LIST, m_list);
}

BOOL CRemovalDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    const HINSTANCE instance = ::GetModuleHandleA(nullptr);
    if (const HMENU systemMenu = ::GetSystemMenu(m_hWnd, FALSE)) {
        char text[256];
        if (::LoadStringA(instance, IDS_ABOUTBOX, text, sizeof text) > 0) {
            ::AppendMenuA(systemMenu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuA(systemMenu, MF_STRING, IDM_ABOUTBOX, text);
        }
    }

    // The small icon is the icon's own 16x16 image, not the big one shrunk.
    const HANDLE smallIcon = ::LoadImageA(instance, MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON,
                                          ::GetSystemMetrics(SM_CXSMICON),
                                          ::GetSystemMetrics(SM_CYSMICON), LR_SHARED);
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon ? smallIcon : m_hIcon));
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));

    m_list.InsertColumn(0, "Files", LVCFMT_LEFT, 300);
    m_list.InsertColumn(1, "Status", LVCFMT_LEFT, 140);
    m_status.SetWindowText("Press Scan button to start scan");

    RemoveStartupEntry();
    return TRUE;
}

// The start of a scan is exclusive: the Scan command disables Scan and
// Select Target here, on the window's thread, before the worker exists,
// and starts nothing while they are disabled or a worker still runs.
// A disabled button loses the focus, and with no focus the keyboard
// (Esc, Tab) does nothing: the focus goes on to Exit first.
void CRemovalDlg::OnOK() {
    if (!m_btnScan.IsWindowEnabled() || IsScanRunning()) return;
    const HWND focus = ::GetFocus();
    if (focus == m_btnScan.m_hWnd || focus == GetDlgItem(IDC_SELECT_TARGET).m_hWnd)
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_btnExit.m_hWnd), TRUE);
    EnableScanControls(FALSE);
    if (m_hScanThread != nullptr) ::CloseHandle(m_hScanThread);
    ::SetTimer(m_hWnd, kStatusTimer, kStatusRedrawMilliseconds, nullptr);
    DWORD threadId = 0;
    m_hScanThread = ::CreateThread(nullptr, 0, &ScanThreadProc, this, 0, &threadId);
    if (m_hScanThread == nullptr) {
        ::KillTimer(m_hWnd, kStatusTimer);
        EnableScanControls(TRUE);
    }
}

// The window leaves the screen at once, but is destroyed only once a
// running scan has seen m_bStop and ended: until then every control the
// worker reaches, and every handle to it, stays as it was.
void CRemovalDlg::OnCancel() {
    if (MessageBox("Are you sure you want to exit ?", "Information", MB_ICONWARNING | MB_YESNO) != IDYES)
        return;
    m_bStop = 1;
    ShowWindow(SW_HIDE);
    WaitForScanEnd();
    CDialog::OnCancel();
}

bool CRemovalDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (LOWORD(wParam) == IDC_SELECT_TARGET && HIWORD(wParam) == BN_CLICKED) {
        OnSelectTarget();
        return true;
    }
    if (LOWORD(wParam) == IDC_ABOUT && HIWORD(wParam) == BN_CLICKED) {
        ShowAboutBox();
        return true;
    }
    return CDialog::OnCommand(wParam, lParam);
}

// The About item's command, whatever the low bits the system adds to it.
bool CRemovalDlg::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        ShowAboutBox();
        return true;
    }
    return CDialog::OnSysCommand(id, lParam);
}

bool CRemovalDlg::OnPaint() {
    if (!::IsIconic(m_hWnd)) return false;
    PAINTSTRUCT paint;
    const HDC dc = ::BeginPaint(m_hWnd, &paint);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(&client);
    const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
    return true;
}

HICON CRemovalDlg::OnQueryDragIcon() {
    return m_hIcon;
}

bool CRemovalDlg::OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
    result = 0;
    if (message == WM_TIMER && wParam == kStatusTimer) {
        ShowNewestStatus();
        return true;
    }
    if (message == kWalkEnded) {
        EndOfWalk();
        return true;
    }
    return false;
}

// The worker walks m_szTargetPath in place, so it changes only while no
// scan runs (Select Target is disabled then).
void CRemovalDlg::OnSelectTarget() {
    if (!GetDlgItem(IDC_SELECT_TARGET).IsWindowEnabled()) return;
    char displayName[MAX_PATH];
    BROWSEINFOA browse = {};
    browse.hwndOwner = m_hWnd;
    browse.pszDisplayName = displayName;
    browse.lpszTitle = "Select Directory";
    browse.ulFlags = BIF_EDITBOX;
    const LPITEMIDLIST folder = ::SHBrowseForFolderA(&browse);
    if (folder == nullptr) return;
    char path[MAX_PATH] = "";
    ::SHGetPathFromIDListA(folder, path);
    // The shell's allocator, as every Windows since 95 has it.
    IMalloc* shellMalloc = nullptr;
    if (SUCCEEDED(::SHGetMalloc(&shellMalloc))) {
        shellMalloc->Free(folder);
        shellMalloc->Release();
    }

    // Anything shorter than a drive's root ("c:\") names no folder.
    if (std::strlen(path) <= 2) return;
    std::strncpy(m_szTargetPath, path, sizeof m_szTargetPath);
    GetDlgItem(IDOK).EnableWindow(TRUE);
}

bool CRemovalDlg::IsScanRunning() const {
    return m_hScanThread != nullptr && ::WaitForSingleObject(m_hScanThread, 0) == WAIT_TIMEOUT;
}

void CRemovalDlg::EnableScanControls(BOOL enable) const {
    m_btnScan.EnableWindow(enable);
    GetDlgItem(IDC_SELECT_TARGET).EnableWindow(enable);
}

// The worker may be inside a SendMessage to this thread, or about to send
// one: keep serving sent messages while waiting, or both would block.
void CRemovalDlg::WaitForScanEnd() {
    if (m_hScanThread == nullptr) return;
    while (::MsgWaitForMultipleObjects(1, &m_hScanThread, FALSE, INFINITE, QS_SENDMESSAGE) ==
           WAIT_OBJECT_0 + 1) {
        MSG message;
        ::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
    ::CloseHandle(m_hScanThread);
    m_hScanThread = nullptr;
}

void CRemovalDlg::ShowNewestStatus() {
    if (const char* text = m_statusSlot.Take()) m_status.SetWindowText(text);
}

// A tick already queued finds nothing new in the slot after this.
void CRemovalDlg::EndOfWalk() {
    ::KillTimer(m_hWnd, kStatusTimer);
    ShowNewestStatus();
    EnableScanControls(TRUE);
}

void CRemovalDlg::ShowStatus(const char* text) {
    m_statusSlot.Publish(text);
}

// Each row goes to the top, so the rows are inserted bottom row first.
void CRemovalDlg::AddRows(const char* path, const char* const* statusTexts, int count) {
    for (int row = count - 1; row >= 0; --row) {
        m_list.InsertItem(0, path);
        m_list.SetItemText(0, 1, statusTexts[row]);
    }
}

void RunRemovalWindow(CWinApp& app) {
    CRemovalDlg dialog;
    app.m_pMainWnd = &dialog;
    dialog.DoModal();
    app.m_pMainWnd = nullptr;
}
