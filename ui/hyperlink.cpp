#include "ui/hyperlink.h"

#include <commctrl.h>

#include "ui/link_appearance.h"
#include "ui/open_address.h"

HCURSOR CHyperLink::s_hHandCursor = nullptr;

namespace {
constexpr UINT_PTR kToolId = 1;
constexpr WORD kHelpHandCursor = 106;
}  // namespace

CHyperLink::~CHyperLink() {
    if (m_fontText != nullptr) ::DeleteObject(m_fontText);
}

// Runs before the object handles the control's messages, so everything
// sent here is still the static control's own business.
void CHyperLink::PreSubclassWindow() {
    m_strAddress = WindowText();  // the link shows what it opens

    if (const HFONT dialogFont = GetFont()) {
        LOGFONTA logFont = {};
        ::GetObjectA(dialogFont, sizeof logFont, &logFont);
        logFont.lfUnderline = (m_dwOptions & LINKOPT_UNDERLINE) ? TRUE : FALSE;
        m_fontText = ::CreateFontIndirectA(&logFont);
        if (m_fontText != nullptr) SetFont(m_fontText, TRUE);
        FitToText();
    } else {
        m_dwOptions &= ~LINKOPT_FITTOTEXT;
    }

    LoadHandCursor();
    CreateToolTip();
}

std::string CHyperLink::WindowText() const {
    std::string text(static_cast<std::size_t>(GetWindowTextLength()) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowText(text.data(), static_cast<int>(text.size()))));
    return text;
}

void CHyperLink::FitToText() {
    if (!(m_dwOptions & LINKOPT_FITTOTEXT)) return;

    RECT window;
    GetWindowRect(&window);
    ::MapWindowPoints(nullptr, ::GetParent(m_hWnd), reinterpret_cast<POINT*>(&window), 2);
    RECT client;
    GetClientRect(&client);

    const std::string text = WindowText();
    SIZE extent = {};
    const HDC dc = ::GetDC(m_hWnd);
    const HGDIOBJ previousFont = m_fontText != nullptr ? ::SelectObject(dc, m_fontText) : nullptr;
    ::GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    if (previousFont != nullptr) ::SelectObject(dc, previousFont);
    ::ReleaseDC(m_hWnd, dc);

    const WindowPlacement placement = FitWindowToText(
        {window.left, window.top, window.right, window.bottom}, client.right - client.left,
        client.bottom - client.top, static_cast<std::uint32_t>(GetStyle()), extent.cx, extent.cy);
    ::MoveWindow(m_hWnd, placement.x, placement.y, placement.width, placement.height, TRUE);
}

void CHyperLink::LoadHandCursor() {
    if (s_hHandCursor != nullptr) return;

    char path[MAX_PATH + sizeof "\\winhlp32.exe"];
    const UINT length = ::GetWindowsDirectoryA(path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        ::lstrcatA(path, "\\winhlp32.exe");
        if (const HMODULE helpFile = ::LoadLibraryA(path)) {
            // A copy, since the module's own cursor goes with the module.
            if (const HCURSOR hand = ::LoadCursorA(helpFile, MAKEINTRESOURCEA(kHelpHandCursor)))
                s_hHandCursor = ::CopyIcon(hand);
            ::FreeLibrary(helpFile);
        }
    }
    // Systems without the help program's hand have their own (Windows 98
    // and 2000 onwards); older ones keep the usual pointer.
    if (s_hHandCursor == nullptr) s_hHandCursor = ::LoadCursorA(nullptr, IDC_HAND);
}

// The tool has no flags, so it covers the client rectangle as fitted and
// learns of the mouse only through PreTranslateMessage.
void CHyperLink::CreateToolTip() {
    m_tip = ::CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                              ::GetModuleHandleA(nullptr), nullptr);
    if (m_tip == nullptr) return;
    TOOLINFOA tool = {};
    tool.cbSize = TTTOOLINFOA_V1_SIZE;  // understood by every version of the common controls
    tool.hwnd = m_hWnd;
    tool.uId = kToolId;
    tool.lpszText = m_strAddress.data();
    GetClientRect(&tool.rect);
    ::SendMessageA(m_tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

bool CHyperLink::PreTranslateMessage(MSG* message) {
    if (m_tip != nullptr) ::SendMessageA(m_tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(message));
    return CStatic::PreTranslateMessage(message);
}

HBRUSH CHyperLink::CtlColor(HDC dc) {
    ::SetTextColor(dc, LinkTextColour(m_bFocused, m_bOpened));
    ::SetBkMode(dc, TRANSPARENT);
    return static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH));
}

// The capture keeps the move that leaves the link coming here, so that
// a press dragged out of the link and released elsewhere opens nothing.
// A move outside always gives the capture back, also one that arrives
// while the flag is clear (the focus went while the capture stayed), so
// that a single jump out of the link cannot leave it holding the mouse.
void CHyperLink::TrackPointer(POINT point) {
    RECT client;
    GetClientRect(&client);
    if (::PtInRect(&client, point)) {
        if (m_bPointerInside) return;
        m_bPointerInside = TRUE;
        Invalidate();
        ::SetCapture(m_hWnd);
        return;
    }
    if (::GetCapture() == m_hWnd) ::ReleaseCapture();
    if (!m_bPointerInside) return;
    m_bPointerInside = FALSE;
    Invalidate();
}

void CHyperLink::OpenAddress() {
    const int result = LaunchAddress(m_strAddress.c_str(), SW_SHOW);
    if (result <= 32) {
        ::MessageBeep(MB_ICONEXCLAMATION);
        ShowOpenError(result);
        return;
    }
    m_bOpened = TRUE;
    Invalidate();
}

LRESULT CHyperLink::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETCURSOR:
        if (s_hHandCursor == nullptr) return FALSE;
        ::SetCursor(s_hHandCursor);
        return TRUE;
    case WM_MOUSEMOVE:
        TrackPointer({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    case WM_LBUTTONUP:
        if (m_bFocused) OpenAddress();
        return 0;
    case WM_SETFOCUS:
        m_bFocused = TRUE;
        Invalidate();
        return 0;
    case WM_KILLFOCUS:
        m_bPointerInside = FALSE;
        m_bFocused = FALSE;
        Invalidate();
        return 0;
    case WM_KEYDOWN:
        if (wParam != VK_SPACE) break;
        OpenAddress();
        return 0;
    case WM_NCHITTEST:
        // A static control without SS_NOTIFY is transparent to the mouse.
        return HTCLIENT;
    case WM_LBUTTONDOWN:
        if (m_dwOptions & LINKOPT_FOCUSONCLICK) ::SetFocus(m_hWnd);
        m_bFocused = TRUE;
        return 0;
    default:
        break;
    }
    return CStatic::WindowProc(message, wParam, lParam);
}
