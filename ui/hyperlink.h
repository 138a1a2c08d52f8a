// A static text control turned into a web link: underlined, coloured,
// fitted to its text, with a tooltip and the hand pointer. A click (on the
// release) or the space key opens its address, which is its text.
#pragma once

#include <string>

#include "ui/dialog.h"

class CHyperLink : public CStatic {
public:
    static constexpr DWORD LINKOPT_UNDERLINE = 0x01;
    static constexpr DWORD LINKOPT_FITTOTEXT = 0x04;
    static constexpr DWORD LINKOPT_FOCUSONCLICK = 0x10;
    static constexpr DWORD LINKOPT_DEFAULT = LINKOPT_UNDERLINE | LINKOPT_FITTOTEXT | LINKOPT_FOCUSONCLICK;

    CHyperLink() = default;
    ~CHyperLink() override;

    // Relays the mouse to the tooltip, which watches nothing by itself.
    bool PreTranslateMessage(MSG* message) override;
    // The text colour; no background is painted, so the dialog shows through.
    HBRUSH CtlColor(HDC dc) override;

    // Loads the pointer shared by every link, unless it is already loaded:
    // the help program's hand (cursor 106), else the system's hand.
    static void LoadHandCursor();

protected:
    void PreSubclassWindow() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    std::string WindowText() const;
    void FitToText();
    void CreateToolTip();
    void TrackPointer(POINT point);
    void OpenAddress();

    BOOL m_bFocused = FALSE;        // has the focus, or was pressed since it last had it
    BOOL m_bPointerInside = FALSE;  // the pointer is over it and it holds the capture
    BOOL m_bOpened = FALSE;         // opened successfully at least once
    DWORD m_dwOptions = LINKOPT_DEFAULT;
    std::string m_strAddress;
    HFONT m_fontText = nullptr;  // the dialog's font, underlined; owned
    HWND m_tip = nullptr;        // the tooltip, a popup that goes with the dialog

    static HCURSOR s_hHandCursor;  // never destroyed
};
