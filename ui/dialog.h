// A small window layer on the raw Win32 API (ANSI entry points):
//   CWnd            a window handle with the calls the dialogs make on it;
//   CSubclassedWnd  a control that takes over its own messages once bound;
//   CDialog         a modal dialog from a template, with virtual handlers;
//   DDX_Control     binds a member object to an existing control.
//
// The modal loop is our own (CreateDialogParamA, GetMessageA,
// IsDialogMessageA) rather than DialogBoxParamA's, so that every message
// for a bound control passes its PreTranslateMessage first (a link relays
// mouse moves to its tooltip there). Like any message retrieval, the loop
// serves messages that other threads send to the dialog's windows while
// it waits: a worker may update controls with SendMessage at any time.
//
// No exception crosses into Windows: the dialog procedure and the control
// procedure stop every exception at the boundary.
#pragma once

#include <windows.h>

class CWnd {
public:
    CWnd() = default;
    explicit CWnd(HWND hWnd) : m_hWnd(hWnd) {}

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    void SetWindowText(const char* text) const { ::SetWindowTextA(m_hWnd, text); }
    int GetWindowText(char* buffer, int size) const { return ::GetWindowTextA(m_hWnd, buffer, size); }
    int GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }
    BOOL EnableWindow(BOOL enable = TRUE) const { return ::EnableWindow(m_hWnd, enable); }
    bool IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd) != FALSE; }
    bool IsWindowVisible() const { return ::IsWindowVisible(m_hWnd) != FALSE; }
    BOOL ShowWindow(int command) const { return ::ShowWindow(m_hWnd, command); }
    CWnd GetDlgItem(int id) const { return CWnd(::GetDlgItem(m_hWnd, id)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    CWnd GetParent() const { return CWnd(::GetParent(m_hWnd)); }
    int MessageBox(const char* text, const char* caption = nullptr, UINT type = MB_OK) const {
        return ::MessageBoxA(m_hWnd, text, caption, type);
    }
    void Invalidate(BOOL erase = TRUE) const { ::InvalidateRect(m_hWnd, nullptr, erase); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    void GetClientRect(RECT* rect) const { ::GetClientRect(m_hWnd, rect); }
    void GetWindowRect(RECT* rect) const { ::GetWindowRect(m_hWnd, rect); }
    BOOL SetWindowPos(HWND insertAfter, int x, int y, int cx, int cy, UINT flags) const {
        return ::SetWindowPos(m_hWnd, insertAfter, x, y, cx, cy, flags);
    }
    HFONT GetFont() const { return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)); }
    void SetFont(HFONT font, BOOL redraw = TRUE) const {
        SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw);
    }
    LONG_PTR GetStyle() const { return ::GetWindowLongPtrA(m_hWnd, GWL_STYLE); }

    HWND m_hWnd = nullptr;
};

class CButton : public CWnd {};

// The report-view list: rows of texts, column 0 being the item's own text.
class CListCtrl : public CWnd {
public:
    int InsertColumn(int column, const char* heading, int format, int width) const;
    int InsertItem(int index, const char* text) const;
    BOOL SetItemText(int item, int subItem, const char* text) const;
    int GetItemCount() const;
};

// A control whose messages pass through WindowProc once it is bound.
// The object must outlive the binding; destroying the window ends it.
class CSubclassedWnd : public CWnd {
public:
    CSubclassedWnd() = default;
    CSubclassedWnd(const CSubclassedWnd&) = delete;
    CSubclassedWnd& operator=(const CSubclassedWnd&) = delete;
    virtual ~CSubclassedWnd();

    // Takes over an existing control: PreSubclassWindow runs first, with
    // m_hWnd set, then the object's own window procedure is installed.
    bool SubclassWindow(HWND hWnd);
    bool SubclassDlgItem(int id, const CWnd& parent);
    // Gives the control back its original procedure.
    HWND UnsubclassWindow();

    // The object bound to `hWnd`, or null.
    static CSubclassedWnd* FromHandle(HWND hWnd);

    // Called by the modal loop for each message to this control before it
    // is dispatched; true means it was dealt with and goes no further.
    virtual bool PreTranslateMessage(MSG* message);
    // The parent dialog's WM_CTLCOLORSTATIC for this control, reflected:
    // a brush to paint the background with, or null for the default.
    virtual HBRUSH CtlColor(HDC dc);

protected:
    virtual void PreSubclassWindow();
    // The control's own messages; what it does not handle goes to
    // DefWindowProc, the control's original procedure.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT CALLBACK SubclassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    void Detach();

    WNDPROC m_pfnSuper = nullptr;
};

class CStatic : public CSubclassedWnd {};

class CDialog;

// One run of a dialog's DoDataExchange: loading the controls (false) or
// saving them (true).
struct CDataExchange {
    bool m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
};

// Binds `control` to the dialog's control `id` on the first exchange.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);
void DDX_Control(CDataExchange* pDX, int id, CSubclassedWnd& control);

class CDialog : public CWnd {
public:
    // Without a parent, the application's main window owns the dialog.
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;
    virtual ~CDialog();

    // Creates the dialog, disables its owner and runs until EndDialog;
    // the window is destroyed before this returns. -1 when the dialog
    // could not be created.
    INT_PTR DoModal();
    // Ends the modal run with `result`; may be called from any handler.
    void EndDialog(int result);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // Called by the modal loop for each message to the dialog or to a
    // child that no bound control dealt with.
    virtual bool PreTranslateMessage(MSG* message);

protected:
    // The handlers. Those returning bool say whether they dealt with the
    // message; false leaves it to the platform's dialog handling.
    virtual BOOL OnInitDialog();  // runs the first DoDataExchange
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual void OnOK();      // saves the data and ends with IDOK
    virtual void OnCancel();  // ends with IDCANCEL (Esc, close box, Alt+F4)
    virtual bool OnCommand(WPARAM wParam, LPARAM lParam);  // clicks of IDOK, IDCANCEL
    virtual bool OnSysCommand(UINT id, LPARAM lParam);
    virtual bool OnPaint();
    virtual HICON OnQueryDragIcon();  // null: the platform's default
    // Every message, before the handlers above; true with `result` set
    // when dealt with.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    bool PreTranslateForModalLoop(MSG& message);
    void CenterOnOwnerOrScreen() const;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    HWND m_hWndOwner = nullptr;
    bool m_bEndModal = false;
    int m_nModalResult = -1;
};
