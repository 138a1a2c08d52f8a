#include "ui/dialog.h"

#include <commctrl.h>

#include "ui/win_app.h"

namespace {

// The window property that leads from a control to its bound object; a
// property, since a control class may use its own user data.
const char kObjectProperty[] = "FixTarnel.CSubclassedWnd";

// Messages whose answer a dialog procedure returns itself instead of
// storing it in DWLP_MSGRESULT.
bool AnswersDirectly(UINT message) {
    switch (message) {
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
        return true;
    default:
        return false;
    }
}

}  // namespace

// --- CListCtrl ---------------------------------------------------------

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width) const {
    LVCOLUMNA info = {};
    info.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
    info.fmt = format;
    info.cx = width;
    info.pszText = const_cast<char*>(heading);
    info.iSubItem = column;
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, column, reinterpret_cast<LPARAM>(&info)));
}

int CListCtrl::InsertItem(int index, const char* text) const {
    LVITEMA item = {};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = const_cast<char*>(text);
    return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

BOOL CListCtrl::SetItemText(int item, int subItem, const char* text) const {
    LVITEMA info = {};
    info.iSubItem = subItem;
    info.pszText = const_cast<char*>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTA, item, reinterpret_cast<LPARAM>(&info)));
}

int CListCtrl::GetItemCount() const {
    return static_cast<int>(SendMessage(LVM_GETITEMCOUNT));
}

// --- CSubclassedWnd ----------------------------------------------------

CSubclassedWnd::~CSubclassedWnd() {
    if (m_hWnd != nullptr) UnsubclassWindow();
}

bool CSubclassedWnd::SubclassWindow(HWND hWnd) {
    if (m_hWnd != nullptr || hWnd == nullptr || FromHandle(hWnd) != nullptr) return false;
    m_hWnd = hWnd;
    PreSubclassWindow();
    if (!::SetPropA(hWnd, kObjectProperty, this)) {
        m_hWnd = nullptr;
        return false;
    }
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    return true;
}

bool CSubclassedWnd::SubclassDlgItem(int id, const CWnd& parent) {
    return SubclassWindow(::GetDlgItem(parent.m_hWnd, id));
}

HWND CSubclassedWnd::UnsubclassWindow() {
    const HWND hWnd = m_hWnd;
    if (hWnd == nullptr) return nullptr;
    ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    Detach();
    return hWnd;
}

void CSubclassedWnd::Detach() {
    ::RemovePropA(m_hWnd, kObjectProperty);
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
}

CSubclassedWnd* CSubclassedWnd::FromHandle(HWND hWnd) {
    return hWnd == nullptr ? nullptr : static_cast<CSubclassedWnd*>(::GetPropA(hWnd, kObjectProperty));
}

bool CSubclassedWnd::PreTranslateMessage(MSG*) {
    return false;
}

HBRUSH CSubclassedWnd::CtlColor(HDC) {
    return nullptr;
}

void CSubclassedWnd::PreSubclassWindow() {}

LRESULT CSubclassedWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CSubclassedWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
}

LRESULT CALLBACK CSubclassedWnd::SubclassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CSubclassedWnd* self = FromHandle(hWnd);
    if (self == nullptr) return ::DefWindowProcA(hWnd, message, wParam, lParam);
    LRESULT result = 0;
    try {
        result = self->WindowProc(message, wParam, lParam);
    } catch (...) {
        // The control stays usable; the message counts as handled.
    }
    if (message == WM_NCDESTROY && self->m_hWnd == hWnd) self->Detach();
    return result;
}

// --- Data exchange -----------------------------------------------------

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (control.m_hWnd == nullptr) control.m_hWnd = pDX->m_pDlgWnd->GetDlgItem(id).m_hWnd;
}

void DDX_Control(CDataExchange* pDX, int id, CSubclassedWnd& control) {
    if (control.m_hWnd == nullptr) control.SubclassDlgItem(id, *pDX->m_pDlgWnd);
}

// --- CDialog -----------------------------------------------------------

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() {
    if (m_hWnd != nullptr) ::DestroyWindow(m_hWnd);
}

INT_PTR CDialog::DoModal() {
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    if (owner == nullptr) {
        const CWinApp* app = CWinApp::Current();
        if (app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd != this)
            owner = app->m_pMainWnd->m_hWnd;
    }
    m_hWndOwner = owner;
    m_bEndModal = false;
    m_nModalResult = -1;

    const HWND hWnd = ::CreateDialogParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_nIDTemplate),
                                           owner, &DialogProc, reinterpret_cast<LPARAM>(this));
    if (hWnd == nullptr) return -1;
    const bool disabledOwner = owner != nullptr && ::IsWindowEnabled(owner);
    if (disabledOwner) ::EnableWindow(owner, FALSE);
    if (!m_bEndModal && !::IsWindowVisible(hWnd)) ::ShowWindow(hWnd, SW_SHOWNORMAL);

    while (!m_bEndModal && ::IsWindow(hWnd)) {
        MSG message;
        const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) {
            // WM_QUIT belongs to an outer loop: leave it there.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (got == -1) break;
        if (PreTranslateForModalLoop(message)) continue;
        if (!::IsDialogMessageA(hWnd, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
    }

    // The owner is enabled again before the dialog goes, so that the
    // activation returns to it rather than to another program.
    if (disabledOwner) ::EnableWindow(owner, TRUE);
    if (::IsWindow(hWnd)) ::DestroyWindow(hWnd);
    m_hWndOwner = nullptr;
    return m_nModalResult;
}

void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_bEndModal = true;
    // Wakes the loop when the request came in a message sent to the dialog.
    PostMessage(WM_NULL);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange = {saveAndValidate != FALSE, this};
    DoDataExchange(&exchange);
    return TRUE;
}

bool CDialog::PreTranslateMessage(MSG*) {
    return false;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() {
    if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

bool CDialog::OnCommand(WPARAM wParam, LPARAM) {
    if (HIWORD(wParam) != BN_CLICKED) return false;
    switch (LOWORD(wParam)) {
    case IDOK:
        OnOK();
        return true;
    case IDCANCEL:
        OnCancel();
        return true;
    default:
        return false;
    }
}

bool CDialog::OnSysCommand(UINT, LPARAM) {
    return false;
}

bool CDialog::OnPaint() {
    return false;
}

HICON CDialog::OnQueryDragIcon() {
    return nullptr;
}

bool CDialog::OnMessage(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}

// A template without DS_CENTER, DS_CENTERMOUSE or DS_ABSALIGN asks to be
// centred: over its owner when that is on screen, else on the work area.
void CDialog::CenterOnOwnerOrScreen() const {
    if (GetStyle() & (DS_CENTER | DS_CENTERMOUSE | DS_ABSALIGN)) return;
    RECT area;
    if (m_hWndOwner != nullptr && ::IsWindowVisible(m_hWndOwner) && !::IsIconic(m_hWndOwner))
        ::GetWindowRect(m_hWndOwner, &area);
    else
        ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    RECT own;
    GetWindowRect(&own);
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    // Never push the caption off the screen.
    RECT screen;
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &screen, 0);
    if (x + width > screen.right) x = screen.right - width;
    if (y + height > screen.bottom) y = screen.bottom - height;
    if (x < screen.left) x = screen.left;
    if (y < screen.top) y = screen.top;
    SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Offers the message to the bound controls from the target up to the
// dialog, then to the dialog itself.
bool CDialog::PreTranslateForModalLoop(MSG& message) {
    for (HWND hWnd = message.hwnd; hWnd != nullptr && hWnd != m_hWnd;) {
        CSubclassedWnd* control = CSubclassedWnd::FromHandle(hWnd);
        if (control != nullptr && control->PreTranslateMessage(&message)) return true;
        if (!(::GetWindowLongPtrA(hWnd, GWL_STYLE) & WS_CHILD)) break;
        hWnd = ::GetParent(hWnd);
    }
    return PreTranslateMessage(&message);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrA(hWnd, DWLP_USER, lParam);
        self->m_hWnd = hWnd;
    } else {
        self = reinterpret_cast<CDialog*>(::GetWindowLongPtrA(hWnd, DWLP_USER));
    }
    if (self == nullptr) return FALSE;  // the messages before WM_INITDIALOG

    INT_PTR answer = FALSE;
    try {
        answer = self->Dispatch(message, wParam, lParam);
    } catch (...) {
        // Left to the platform's dialog handling.
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hWnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
    }
    return answer;
}

INT_PTR CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (OnMessage(message, wParam, lParam, result)) {
        if (AnswersDirectly(message)) return static_cast<INT_PTR>(result);
        ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        CenterOnOwnerOrScreen();
        return OnInitDialog();
    case WM_COMMAND:
        return OnCommand(wParam, lParam);
    case WM_SYSCOMMAND:
        return OnSysCommand(static_cast<UINT>(wParam), lParam);
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_CTLCOLORSTATIC:
        if (CSubclassedWnd* control = CSubclassedWnd::FromHandle(reinterpret_cast<HWND>(lParam)))
            return reinterpret_cast<INT_PTR>(control->CtlColor(reinterpret_cast<HDC>(wParam)));
        return FALSE;
    default:
        return FALSE;
    }
}
