// Drives the web links and the About box from inside a test build of
// FixTarnel.exe: a static object starts this thread before start-up opens
// the main window. The test script registers a ".htm" class whose open
// command is the recorder C:\stand-ins\record_command_line.exe, and takes
// away the shell's "http" handler, so every open goes through the
// fallback and nothing reaches a browser or the network.
//
// Modes, the first argument on the command line:
//   links          every check; the help file is the stand-in with cursor 106
//   system-hand    the pointer over the link when the help file has no hand
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "res/resource.h"
#include "tests/wine/harness/driver_support.h"
#include "ui/open_address.h"

namespace {

const char kCaption[] = "Win32.Tarnel.A@mm Detection & Clean";
const char kAboutCaption[] = "About Win32.Tarnel.A@mm removal tool";
const char kRecord[] = "C:\\stand-ins\\opened.txt";
const char kOpenedCommand[] = "\"C:\\stand-ins\\record_command_line.exe\" --open  " MAKER_ADDRESS;
const char kTitle[] = "FixTarnel";  // the program file's name in the tests

constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kTeal = RGB(0, 128, 128);
constexpr COLORREF kPurple = RGB(128, 0, 128);

std::vector<std::string> RecordedOpens() {
    std::vector<std::string> lines;
    if (FILE* file = std::fopen(kRecord, "rb")) {
        char line[1024];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            line[std::strcspn(line, "\r\n")] = '\0';
            lines.push_back(line);
        }
        std::fclose(file);
    }
    return lines;
}

// The opens recorded once they have settled: the recorder runs on its
// own, a little after the link has started it.
std::size_t SettledOpens(std::size_t atLeast) {
    WaitUntil([&] { return RecordedOpens().size() >= atLeast; }, 5000);
    Sleep(300);
    return RecordedOpens().size();
}

const char* ColourName(COLORREF colour) {
    switch (colour) {
    case kBlue: return "blue";
    case kTeal: return "teal";
    case kPurple: return "purple";
    default: return "another colour";
    }
}

// Asks the dialog for the link's colours as the static control does when
// it paints: the dialog reflects the query to the link.
COLORREF QueryColour(HWND dialog, HWND link) {
    const HDC dc = CreateCompatibleDC(nullptr);
    SetTextColor(dc, RGB(1, 2, 3));
    SetBkMode(dc, OPAQUE);
    const LRESULT brush = SendMessageA(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                                       reinterpret_cast<LPARAM>(link));
    const COLORREF colour = GetTextColor(dc);
    const bool hollow = brush == reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH)) &&
                        GetBkMode(dc) == TRANSPARENT;
    DeleteDC(dc);
    return hollow ? colour : CLR_INVALID;
}

void CheckColour(HWND dialog, HWND link, COLORREF expected, const char* when) {
    const COLORREF colour = QueryColour(dialog, link);
    Report(colour == expected, "%s: the link is %s on no background (0x%06lx)", when, ColourName(colour),
           static_cast<unsigned long>(colour));
}

void Focus(HWND dialog, HWND control) {
    SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

// Real input, so that hit testing, the pointer and the capture take part.
void MovePointer(POINT screen) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dx = MulDiv(screen.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    input.mi.dy = MulDiv(screen.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &input, sizeof input);
    Sleep(150);
}

void LeftButton(bool down) {
    INPUT input = {};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    SendInput(1, &input, sizeof input);
    Sleep(150);
}

POINT CentreOf(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

void ClickOn(HWND window) {
    MovePointer(CentreOf(window));
    LeftButton(true);
    LeftButton(false);
}

HCURSOR PointerShown() {
    CURSORINFO info = {};
    info.cbSize = sizeof info;
    GetCursorInfo(&info);
    return info.hCursor;
}

POINT Hotspot(HCURSOR cursor) {
    ICONINFO info = {};
    if (cursor == nullptr || !GetIconInfo(cursor, &info)) return {-1, -1};
    if (info.hbmMask) DeleteObject(info.hbmMask);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    return {static_cast<LONG>(info.xHotspot), static_cast<LONG>(info.yHotspot)};
}

struct ToolTipSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK MatchToolTip(HWND window, LPARAM context) {
    auto& s = *reinterpret_cast<ToolTipSearch*>(context);
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    if (std::strcmp(className, TOOLTIPS_CLASSA) != 0 || GetWindow(window, GW_OWNER) != s.owner) return TRUE;
    s.found = window;
    return FALSE;
}

HWND ToolTipOf(HWND dialog) {
    ToolTipSearch search = {dialog, nullptr};
    EnumWindows(&MatchToolTip, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Set-up: in place, exactly as large as the text in its underlined font,
// with one tool over it that shows the address.
void CheckSetUp(HWND dialog, HWND link, int unitsX, int unitsY, const char* where) {
    RECT window;
    GetWindowRect(link, &window);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&window), 2);
    RECT corner = {unitsX, unitsY, 0, 0};
    MapDialogRect(dialog, &corner);

    const HFONT font = reinterpret_cast<HFONT>(SendMessageA(link, WM_GETFONT, 0, 0));
    LOGFONTA logFont = {};
    GetObjectA(font, sizeof logFont, &logFont);
    const std::string text = Text(link);
    SIZE extent = {};
    const HDC dc = GetDC(link);
    const HGDIOBJ previous = SelectObject(dc, font);
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, previous);
    ReleaseDC(link, dc);

    Report(text == MAKER_ADDRESS, "%s: the link shows \"%s\"", where, text.c_str());
    Report(font != nullptr && logFont.lfUnderline, "%s: the link's font is underlined", where);
    Report(window.left == corner.left && window.top == corner.top &&
               window.right - window.left == extent.cx && window.bottom - window.top == extent.cy,
           "%s: the link sits at %ld,%ld (template %ld,%ld) and is %ldx%ld for a %ldx%ld text", where, window.left,
           window.top, corner.left, corner.top, window.right - window.left, window.bottom - window.top, extent.cx,
           extent.cy);

    const HWND tip = ToolTipOf(dialog);
    char tipText[256] = "";
    TOOLINFOA tool = {};
    tool.cbSize = TTTOOLINFOA_V1_SIZE;
    tool.lpszText = tipText;
    const bool one = tip != nullptr && SendMessageA(tip, TTM_GETTOOLCOUNT, 0, 0) == 1 &&
                     SendMessageA(tip, TTM_ENUMTOOLSA, 0, reinterpret_cast<LPARAM>(&tool));
    RECT client;
    GetClientRect(link, &client);
    Report(one && tool.hwnd == link && tool.uId == 1 && EqualRect(&tool.rect, &client) &&
               std::strcmp(tipText, MAKER_ADDRESS) == 0,
           "%s: one tooltip tool over the link's client area, saying \"%s\"", where, tipText);
}

// The pointer over the link, the tooltip that the relayed moves bring up,
// and a drag out of the link that opens nothing.
void CheckPointer(HWND dialog, HWND link, HCURSOR* shown) {
    RECT r;
    GetWindowRect(link, &r);
    MovePointer({r.left + 2, r.top - 8});
    MovePointer({r.left + 2, r.top + 2});
    MovePointer(CentreOf(link));
    *shown = PointerShown();
    const HWND tip = ToolTipOf(dialog);
    const bool tipShown = WaitUntil([&] { return tip != nullptr && IsWindowVisible(tip); }, 4000);
    Report(tipShown && Text(tip) == MAKER_ADDRESS, "resting on the link shows the tooltip \"%s\"",
           tip != nullptr ? Text(tip).c_str() : "");
}

void CheckDragOut(HWND dialog, HWND link, HWND elsewhere) {
    const std::size_t before = SettledOpens(0);
    MovePointer(CentreOf(link));
    LeftButton(true);
    CheckColour(dialog, link, kTeal, "pressed");
    MovePointer(CentreOf(elsewhere));
    LeftButton(false);
    Report(SettledOpens(before) == before, "a press dragged out of the link opens nothing");
}

void CheckMainWindowLink(HWND dialog) {
    const HWND link = GetDlgItem(dialog, IDC_LINK);
    const HWND exitButton = GetDlgItem(dialog, IDCANCEL);
    CheckSetUp(dialog, link, 7, 65, "main window");
    CheckColour(dialog, link, kBlue, "at first");
    Focus(dialog, link);
    CheckColour(dialog, link, kTeal, "focused");
    Focus(dialog, exitButton);
    CheckColour(dialog, link, kBlue, "focus gone, never opened");

    HCURSOR pointer = nullptr;
    CheckPointer(dialog, link, &pointer);
    const POINT hotspot = Hotspot(pointer);
    Report(hotspot.x == 8 && hotspot.y == 0, "the pointer over the link is the help file's hand (hotspot %ld,%ld)",
           hotspot.x, hotspot.y);
    RequestScreenshot("main-window-link");

    LeftButton(true);
    Report(RecordedOpens().empty(), "a press alone opens nothing");
    LeftButton(false);
    SettledOpens(1);
    const std::vector<std::string> opened = RecordedOpens();
    Report(opened.size() == 1 && opened[0] == kOpenedCommand, "a click opens once through the .htm class: %s",
           opened.empty() ? "(nothing)" : opened.back().c_str());
    CheckColour(dialog, link, kTeal, "clicked and opened");
    Focus(dialog, exitButton);
    CheckColour(dialog, link, kPurple, "opened, focus gone");

    CheckDragOut(dialog, link, exitButton);

    Focus(dialog, link);
    PostMessageA(link, WM_KEYDOWN, VK_SPACE, 0x00390001);
    PostMessageA(link, WM_KEYDOWN, VK_SPACE, 0x40390001);  // an auto-repeat
    PostMessageA(link, WM_KEYDOWN, 'Q', 0x00100001);  // a letter that is no mnemonic here
    const std::size_t opens = SettledOpens(3);
    Report(opens == 3, "each space key-down opens again, another key does not (%d opens)",
           static_cast<int>(opens));
    Focus(dialog, exitButton);
}

HWND OpenAbout(HWND dialog, bool fromSystemMenu) {
    if (fromSystemMenu)
        PostMessageA(dialog, WM_SYSCOMMAND, IDM_ABOUTBOX | 0x3, 0);  // the low bits are the system's
    else
        PostMessageA(GetDlgItem(dialog, IDC_ABOUT), BM_CLICK, 0, 0);
    const HWND about = WaitFor([&] { return FindOwnedDialog(dialog, kAboutCaption); }, 5000);
    if (about == nullptr) Abort(fromSystemMenu ? "the system menu's item opened no About box" : "About opened no box");
    return about;
}

std::string StaticTexts(HWND about) {
    std::string texts;
    for (HWND child = GetWindow(about, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        char className[32] = "";
        GetClassNameA(child, className, sizeof className);
        if (std::strcmp(className, "Static") != 0) continue;
        const bool icon = SendMessageA(child, STM_GETICON, 0, 0) != 0;
        texts += '[';
        texts += icon ? std::string("icon") : Text(child);
        texts += ']';
    }
    return texts;
}

void CheckAboutBox(HWND dialog, HCURSOR mainPointer) {
    struct Route {
        const char* name;
        bool fromSystemMenu;
        bool clickLink;
        std::function<void(HWND)> close;
    } const routes[] = {
        {"About button, closed with OK", false, true, [](HWND box) { Answer(box, IDOK); }},
        {"system menu, closed with Esc", true, false,
         [](HWND box) {
             PostMessageA(GetDlgItem(box, IDOK), WM_KEYDOWN, VK_ESCAPE, 0);
             WaitUntil([&] { return !IsWindow(box); }, 5000);
         }},
        {"About button, closed with the close box", false, false,
         [](HWND box) {
             PostMessageA(box, WM_SYSCOMMAND, SC_CLOSE, 0);
             WaitUntil([&] { return !IsWindow(box); }, 5000);
         }},
    };
    for (const Route& route : routes) {
        const HWND about = OpenAbout(dialog, route.fromSystemMenu);
        const HWND link = GetDlgItem(about, IDC_LINK);
        Report(!IsWindowEnabled(dialog), "%s: the main window waits behind the box", route.name);
        const std::string texts = StaticTexts(about);
        Report(texts == "[Win32.Tarnel.A@mm removal tool][" MAKER_LINE "][icon][" MAKER_ADDRESS "]",
               "%s: the box shows %s", route.name, texts.c_str());
        CheckSetUp(about, link, 38, 49, route.name);
        // A new link each time: never the colour an earlier box's link had.
        CheckColour(about, link, kBlue, route.name);
        if (route.clickLink) {
            RequestScreenshot("about-box");
            HCURSOR pointer = nullptr;
            CheckPointer(about, link, &pointer);
            Report(pointer == mainPointer, "both links show the one shared pointer");
            const std::size_t before = SettledOpens(0);
            LeftButton(true);
            LeftButton(false);
            Report(SettledOpens(before + 1) == before + 1 && RecordedOpens().back() == kOpenedCommand,
                   "a click on the box's link opens the address");
            Focus(about, GetDlgItem(about, IDOK));
            CheckColour(about, link, kPurple, "the box's link opened");
        }
        route.close(about);
        Report(!IsWindow(about) && IsWindowEnabled(dialog) && IsWindowVisible(dialog),
               "%s: the box is gone and the main window works again", route.name);
    }
}

DWORD WINAPI ExplainUnknownCode(LPVOID) {
    ShowOpenError(1);
    return 0;
}

void CheckFailedOpens(HWND dialog) {
    const HWND link = GetDlgItem(dialog, IDC_LINK);
    // Without the class the fallback has nothing to run: the shell's code.
    RegDeleteKeyA(HKEY_CLASSES_ROOT, ".htm");
    ClickOn(link);
    const HWND box = WaitFor([&] { return FindOwnedDialog(dialog, kTitle); }, 5000);
    Report(box != nullptr && BoxText(box) == "Can't open link:\n\nThere is no application associated\nwith the "
                                             "given filename extension.",
           "a failed open explains code 31 in a box captioned \"%s\": \"%s\"", kTitle,
           box != nullptr ? BoxText(box).c_str() : "(no box)");
    if (box != nullptr) Answer(box, IDOK);
    Focus(dialog, GetDlgItem(dialog, IDCANCEL));
    CheckColour(dialog, link, kPurple, "a failed open after a good one");

    // Codes the table does not know.
    const HANDLE explaining = CreateThread(nullptr, 0, &ExplainUnknownCode, nullptr, 0, nullptr);
    const HWND unknown = WaitFor([&] { return FindOwnedDialog(dialog, kTitle); }, 5000);
    Report(unknown != nullptr && BoxText(unknown) == "Can't open link:\n\nUnknown Error (1) occurred.",
           "an unknown code is explained as \"%s\"", unknown != nullptr ? BoxText(unknown).c_str() : "(no box)");
    if (unknown != nullptr) Answer(unknown, IDOK);
    WaitForSingleObject(explaining, 5000);
    CloseHandle(explaining);
}

void CheckSystemHand(HWND dialog) {
    HCURSOR pointer = nullptr;
    CheckPointer(dialog, GetDlgItem(dialog, IDC_LINK), &pointer);
    Report(pointer != nullptr && pointer == LoadCursorA(nullptr, IDC_HAND),
           "without the help file's hand the link shows the system's hand");
}

DWORD WINAPI DriveLinks(LPVOID) {
    static char commandLine[1024];
    std::strncpy(commandLine, GetCommandLineA(), sizeof commandLine - 1);
    std::strtok(commandLine, " ");
    const char* mode = std::strtok(nullptr, " ");
    const HWND dialog = WaitForMainWindow(kCaption, 30000);
    if (dialog == nullptr || mode == nullptr) Abort("no main window, or no mode");

    if (std::strcmp(mode, "system-hand") == 0) {
        CheckSystemHand(dialog);
    } else {
        CheckMainWindowLink(dialog);
        HCURSOR mainPointer = nullptr;
        CheckPointer(dialog, GetDlgItem(dialog, IDC_LINK), &mainPointer);
        CheckAboutBox(dialog, mainPointer);
        CheckFailedOpens(dialog);
    }
    std::printf("done with %d failures\n", Failures());
    std::fflush(stdout);
    ExitProcess(Failures() == 0 ? 0 : 1);
}

struct DriverStart {
    DriverStart() { CloseHandle(CreateThread(nullptr, 0, &DriveLinks, nullptr, 0, nullptr)); }
} g_driverStart;

}  // namespace
