// Drives the main window from inside a test build of FixTarnel.exe. A
// static object starts this driver thread before start-up opens the
// window; the driver then works the window as a user would, through its
// messages only, and prints one line per check ("ok: ..." or "FAIL: ...").
// The shipped program holds none of this.
//
// The tests put their trees in C:\fixtarnel-tests: scan\ (a small tree),
// many\ (many clean files) and big\ (many carriers). Modes, the first
// argument on the command line:
//   window        every check, ending with a confirmed exit during a scan
//   measure DIR   scans the folder DIR (a full path) once and prints the
//                 time and the rows
#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/wine/harness/driver_support.h"

namespace {

// Where the tests' trees are; no walk may leave it.
#define TEST_ROOT "C:\\fixtarnel-tests\\"
const char kTestRoot[] = TEST_ROOT;
const char kCaption[] = "Win32.Tarnel.A@mm Detection & Clean";
const char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char kRestartText[] = "You need to restart your computer in order to complete the disinfection process.";
const char kExeThreat[] = "infected Win32.Tarnel.A@mm";
const char kVbsThreat[] = "infected Win32.Tarnel.A@mm(VBS)";

bool Enabled(HWND dialog, int id) {
    return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}

// A click on a button of the main window; Wine clicks disabled buttons
// too, so the tests check the state themselves first.
void Click(HWND dialog, int id) {
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// A key pressed and released on the keyboard: it goes to the focus.
void PressKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof input[0]);
}

std::vector<std::string> Rows(HWND list) {
    std::vector<std::string> rows;
    const int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int item = 0; item < count; ++item) {
        std::string row;
        for (int column = 0; column < 2; ++column) {
            char text[512] = "";
            LVITEMA info = {};
            info.iSubItem = column;
            info.pszText = text;
            info.cchTextMax = sizeof text;
            SendMessageA(list, LVM_GETITEMTEXTA, item, reinterpret_cast<LPARAM>(&info));
            row += column == 0 ? text : std::string("|") + text;
        }
        rows.push_back(row);
    }
    return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
    std::string all;
    for (const std::string& row : rows) all += "\n    " + row;
    return all;
}

bool ValueExists(HKEY root, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    const bool exists = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

void WriteStartupValue() {
    HKEY key;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kRunKey, &key) != ERROR_SUCCESS) Abort("cannot open HKLM Run");
    static const char kData[] = "C:\\missing\\worm.exe";
    RegSetValueExA(key, "update", 0, REG_SZ, reinterpret_cast<const BYTE*>(kData), sizeof kData);
    RegCloseKey(key);
}

// The name of the folder selected in a folder browser's tree.
std::string SelectedFolderName(HWND browser) {
    const HWND tree = FindWindowExA(browser, nullptr, "SysTreeView32", nullptr);
    const LPARAM item = SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0);
    char text[MAX_PATH] = "";
    TVITEMA info = {};
    info.mask = TVIF_TEXT;
    info.hItem = reinterpret_cast<HTREEITEM>(item);
    info.pszText = text;
    info.cchTextMax = sizeof text;
    if (item == 0 || !SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&info))) return "";
    return text;
}

// Select Target: the browser shows no edit box under Wine, so the driver
// sets its selection and accepts it only once the tree shows it; a null
// folder cancels the browser.
void SelectTarget(HWND dialog, const char* folder) {
    Click(dialog, 3);
    HWND browser = WaitFor([&] { return FindOwnedDialog(dialog, nullptr); }, 10000);
    if (browser == nullptr) Abort("Select Target opened no folder browser");
    if (folder == nullptr) return Answer(browser, IDCANCEL);
    const char* name = std::strrchr(folder, '\\') + 1;
    const bool selected = WaitUntil(
        [&] {
            SendMessageA(browser, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(folder));
            return _stricmp(SelectedFolderName(browser).c_str(), name) == 0;
        },
        10000);
    if (!selected) {
        Answer(browser, IDCANCEL);
        Abort("the folder browser did not select the test folder");
    }
    Answer(browser, IDOK);
}

// Starts a scan and returns its final box, or null after `milliseconds`.
HWND ScanToFinalBox(HWND dialog, DWORD milliseconds) {
    if (!Enabled(dialog, IDOK)) Abort("Scan is disabled when a scan should start");
    Click(dialog, IDOK);
    return WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, milliseconds);
}

// The checks made at every final box: the worker has ended the scan.
void CheckFinalBox(HWND dialog, HWND box, const char* expected, const char* scan) {
    if (box == nullptr) Abort("no final box");
    Report(BoxText(box) == expected, "%s: final box says \"%s\"", scan, BoxText(box).c_str());
    Report(Text(GetDlgItem(dialog, 1001)) == "System scan complete", "%s: status line \"%s\" under the box",
           scan, Text(GetDlgItem(dialog, 1001)).c_str());
    Report(Enabled(dialog, IDOK) && Enabled(dialog, 3), "%s: Scan and Select Target enabled again", scan);
    Answer(box, IDOK);
}

void CheckOpenedWindow(HWND dialog) {
    Report(Text(dialog) == kCaption, "caption \"%s\"", Text(dialog).c_str());
    RECT window;
    GetWindowRect(dialog, &window);
    const int dx = (window.left + window.right) / 2 - GetSystemMetrics(SM_CXSCREEN) / 2;
    const int dy = (window.top + window.bottom) / 2 - GetSystemMetrics(SM_CYSCREEN) / 2;
    Report(dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1, "centred on the screen (off by %d,%d)", dx, dy);
    RECT units = {0, 0, 310, 170};
    MapDialogRect(dialog, &units);
    RECT client;
    GetClientRect(dialog, &client);
    Report(client.right == units.right && client.bottom == units.bottom, "client area %ldx%ld for 310x170 units",
           client.right, client.bottom);

    Report(!Enabled(dialog, IDOK), "Scan disabled");
    Report(Enabled(dialog, 3) && Enabled(dialog, IDCANCEL) && Enabled(dialog, 1003),
           "Select Target, Exit and About enabled");
    Report(Text(GetDlgItem(dialog, 1001)) == "Press Scan button to start scan", "status line \"%s\"",
           Text(GetDlgItem(dialog, 1001)).c_str());
    Report(Text(GetDlgItem(dialog, 1002)) == "http://www.calvenor.com", "control 1002 shows \"%s\"",
           Text(GetDlgItem(dialog, 1002)).c_str());

    const HWND list = GetDlgItem(dialog, 1000);
    const HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
    const int columns = static_cast<int>(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0));
    std::string headings;
    for (int column = 0; column < columns; ++column) {
        char text[64] = "";
        LVCOLUMNA info = {};
        info.mask = LVCF_TEXT | LVCF_FMT;
        info.pszText = text;
        info.cchTextMax = sizeof text;
        SendMessageA(list, LVM_GETCOLUMNA, column, reinterpret_cast<LPARAM>(&info));
        char one[96];
        std::snprintf(one, sizeof one, "%s%s %d%s", column ? ", " : "", text,
                      static_cast<int>(SendMessageA(list, LVM_GETCOLUMNWIDTH, column, 0)),
                      (info.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_LEFT ? "" : " not left-aligned");
        headings += one;
    }
    Report(headings == "Files 300, Status 140", "list columns: %s", headings.c_str());
    Report(Rows(list).empty(), "list empty");
    Report((GetWindowLongA(list, GWL_STYLE) & LVS_TYPEMASK) == LVS_REPORT, "list in report view");

    const HMENU menu = GetSystemMenu(dialog, FALSE);
    const int items = GetMenuItemCount(menu);
    char text[128] = "";
    GetMenuStringA(menu, items - 1, text, sizeof text, MF_BYPOSITION);
    Report(GetMenuItemID(menu, items - 1) == 0x0010 && std::strcmp(text, "&About Win32.Tarnel.A@mm removal tool...") == 0 &&
               (GetMenuState(menu, items - 2, MF_BYPOSITION) & MF_SEPARATOR),
           "system menu ends with a separator and \"%s\"", text);

    Report(SendMessageA(dialog, WM_GETICON, ICON_SMALL, 0) != 0 && SendMessageA(dialog, WM_GETICON, ICON_BIG, 0) != 0,
           "small and big icon set");
    Report(!ValueExists(HKEY_LOCAL_MACHINE, "update"), "start-up value removed as the window opened");
    Report(ValueExists(HKEY_CURRENT_USER, "update"), "HKCU's value of the same name kept");
}

void CheckScans(HWND dialog) {
    const HWND list = GetDlgItem(dialog, 1000);
    SelectTarget(dialog, nullptr);
    Report(!Enabled(dialog, IDOK), "cancelled folder browser leaves Scan disabled");

    SelectTarget(dialog, TEST_ROOT "scan");
    Report(WaitUntil([&] { return Enabled(dialog, IDOK); }, 5000), "an accepted folder enables Scan");

    // Held the way other programs hold files: one not even readable, one
    // readable but not deletable, so its removal waits for a restart.
    const HANDLE locked = CreateFileA(TEST_ROOT "scan\\b_locked.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const HANDLE held = CreateFileA(TEST_ROOT "scan\\c_sub\\held.vbs", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (locked == INVALID_HANDLE_VALUE || held == INVALID_HANDLE_VALUE) Abort("cannot hold the fixture files");

    WriteStartupValue();
    CheckFinalBox(dialog, ScanToFinalBox(dialog, 30000), kRestartText, "first scan");
    Report(!ValueExists(HKEY_LOCAL_MACHINE, "update"), "start-up value removed again by the scan");
    Report(ValueExists(HKEY_CURRENT_USER, "update"), "HKCU's value still kept");
    Report(GetFileAttributesA(TEST_ROOT "scan\\a_carrier.exe") == INVALID_FILE_ATTRIBUTES, "carrier deleted");
    Report(GetFileAttributesA(TEST_ROOT "scan\\d_clean.txt") != INVALID_FILE_ATTRIBUTES, "clean file kept");

    const std::vector<std::string> first = {
        std::string(TEST_ROOT "scan\\c_sub\\held.vbs|") + kVbsThreat,
        TEST_ROOT "scan\\c_sub\\held.vbs|will be cleaned at startup",
        TEST_ROOT "scan\\b_locked.txt|unable to read file",
        std::string(TEST_ROOT "scan\\a_carrier.exe|") + kExeThreat,
        TEST_ROOT "scan\\a_carrier.exe|deleted",
    };
    const std::vector<std::string> afterFirst = Rows(list);
    Report(afterFirst == first, "rows of the first scan, newest first:%s", Joined(afterFirst).c_str());

    RequestScreenshot("main-window");

    // The scheduled carrier is still there and found again, above the rows
    // of the first scan; nothing clears the list.
    CheckFinalBox(dialog, ScanToFinalBox(dialog, 30000), kRestartText, "second scan");
    std::vector<std::string> both(first.begin(), first.begin() + 3);
    both.insert(both.end(), first.begin(), first.end());
    const std::vector<std::string> afterSecond = Rows(list);
    Report(afterSecond == both, "rows of both scans, newest first:%s", Joined(afterSecond).c_str());
    CloseHandle(locked);
    CloseHandle(held);
}

// Every text the window's thread puts in the status line, in order.
struct StatusRecord {
    HWND line = nullptr;
    CRITICAL_SECTION lock;
    std::vector<std::string> texts;
    StatusRecord() { InitializeCriticalSection(&lock); }
} g_status;

LRESULT CALLBACK RecordStatusText(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->hwnd == g_status.line && sent->message == WM_SETTEXT) {
        EnterCriticalSection(&g_status.lock);
        g_status.texts.emplace_back(reinterpret_cast<const char*>(sent->lParam));
        LeaveCriticalSection(&g_status.lock);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A scan of many clean files: the status line follows it with paths from
// the tree, newer ones only, at a pace of its own rather than once per
// file, and shows the last file before the scan's end.
void CheckStatusFollowsScan(HWND dialog, int files, const char* lastFile) {
    g_status.line = GetDlgItem(dialog, 1001);
    const HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, &RecordStatusText, nullptr,
                                         GetWindowThreadProcessId(dialog, nullptr));
    if (hook == nullptr) Abort("cannot watch the status line");
    SelectTarget(dialog, TEST_ROOT "many");
    const HWND box = ScanToFinalBox(dialog, 60000);
    UnhookWindowsHookEx(hook);
    CheckFinalBox(dialog, box, "Win32.Tarnel.A@mm was not found on selected path.", "scan of many files");

    EnterCriticalSection(&g_status.lock);
    const std::vector<std::string> texts = g_status.texts;
    LeaveCriticalSection(&g_status.lock);
    const std::size_t count = texts.size();
    const bool framed = count >= 2 && texts.front() == "Scan files" && texts.back() == "System scan complete";
    Report(framed, "status line begins with \"Scan files\" and ends with \"System scan complete\"");
    if (!framed) return;
    bool inTreeAndOrder = true;
    for (std::size_t i = 1; i + 1 < count; ++i) {
        inTreeAndOrder = inTreeAndOrder && texts[i].rfind(TEST_ROOT "many\\", 0) == 0 &&
                         (i == 1 || _stricmp(texts[i - 1].c_str(), texts[i].c_str()) < 0);
    }
    const std::size_t paths = count - 2;
    Report(inTreeAndOrder && paths >= 2, "status line showed %d paths from the tree, each newer than the last",
           static_cast<int>(paths));
    Report(static_cast<int>(paths) < files, "status line kept its own pace: %d paths for %d files",
           static_cast<int>(paths), files);
    Report(count >= 3 && _stricmp(texts[count - 2].c_str(), lastFile) == 0,
           "the last path shown before the end is the last file: %s", count >= 3 ? texts[count - 2].c_str() : "");
}

// Every route to Exit asks first; No changes nothing.
void CheckExitAnsweredNo(HWND dialog) {
    const std::size_t rows = Rows(GetDlgItem(dialog, 1000)).size();
    const struct {
        const char* name;
        std::function<void()> ask;
    } routes[] = {
        {"Exit button", [&] { Click(dialog, IDCANCEL); }},
        {"Esc key", [&] { PostMessageA(GetDlgItem(dialog, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"close box, Alt+F4 and Close", [&] { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const auto& route : routes) {
        route.ask();
        HWND box = WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, 5000);
        Report(box != nullptr && BoxText(box) == "Are you sure you want to exit ?", "%s asks \"%s\"", route.name,
               box ? BoxText(box).c_str() : "(nothing)");
        if (box == nullptr) continue;
        Answer(box, IDNO);
        Report(IsWindowVisible(dialog) && Rows(GetDlgItem(dialog, 1000)).size() == rows && Enabled(dialog, IDOK),
               "%s answered No: the window stays as it was", route.name);
    }
}

// During a long scan: No lets it go on, Yes ends the process promptly.
void CheckExitDuringScan(HWND dialog) {
    const HWND list = GetDlgItem(dialog, 1000);
    const std::size_t before = Rows(list).size();
    SelectTarget(dialog, TEST_ROOT "big");
    Click(dialog, IDOK);
    const bool scanning = WaitUntil([&] { return Rows(list).size() >= before + 20; }, 20000);
    Report(scanning, "big scan lists carriers");
    Report(!Enabled(dialog, IDOK) && !Enabled(dialog, 3), "Scan and Select Target disabled during the scan");
    Report(Enabled(dialog, IDCANCEL) && Enabled(dialog, 1003), "Exit and About enabled during the scan");
    // The line follows at its own pace: the first path may come a tick
    // after the first rows.
    const HWND status = GetDlgItem(dialog, 1001);
    Report(WaitUntil([&] { return Text(status).rfind(TEST_ROOT "big\\", 0) == 0; }, 5000),
           "status line shows the file in hand: %s", Text(status).c_str());
    RequestScreenshot("window-during-scan");

    // The click left the focus on Scan, which is disabled now: the
    // keyboard still works, so Esc from it asks.
    PressKey(VK_ESCAPE);
    HWND box = WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, 5000);
    Report(box != nullptr, "the Esc key asks during a scan started with a click");
    if (box == nullptr) Click(dialog, IDCANCEL);
    box = WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, 5000);
    if (box == nullptr) Abort("Exit asked nothing during the scan");
    const std::size_t atNo = Rows(list).size();
    Answer(box, IDNO);
    Report(WaitUntil([&] { return Rows(list).size() > atNo + 10; }, 10000), "answered No: the scan goes on");

    // The About box's own modal loop serves the worker's updates too.
    Click(dialog, 1003);
    const HWND about = WaitFor([&] { return FindOwnedDialog(dialog, "About Win32.Tarnel.A@mm removal tool"); }, 5000);
    const std::size_t atAbout = Rows(list).size();
    Report(about != nullptr && WaitUntil([&] { return Rows(list).size() > atAbout + 10; }, 10000),
           "the About box opens during the scan, which goes on behind it");
    if (about != nullptr) Answer(about, IDOK);

    Click(dialog, IDCANCEL);
    box = WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, 5000);
    if (box == nullptr) Abort("Exit asked nothing the second time");
    std::printf("exit confirmed with %d failures\n", Failures());
    std::fflush(stdout);
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    Sleep(10000);
    Abort("the process still runs 10 s after a confirmed exit");
}

// Times a scan from the click on Scan to the end of its walk, when Scan
// takes clicks again. Meanwhile the driver only reads the button's state:
// the scan shares the window server with it, and looking for the final
// box lists every window, which a hundred times a second slows the scan.
void Measure(HWND dialog, const char* folder) {
    SelectTarget(dialog, folder);
    const HWND scan = GetDlgItem(dialog, IDOK);
    const DWORD start = GetTickCount();
    // Sent, not posted: once it returns the scan has started and Scan is disabled.
    SendMessageA(scan, BM_CLICK, 0, 0);
    if (!WaitUntil([&] { return IsWindowEnabled(scan) != FALSE; }, 600000)) Abort("no scan end within 10 minutes");
    const DWORD elapsed = GetTickCount() - start;
    const HWND box = WaitFor([&] { return FindOwnedDialog(dialog, "Information"); }, 10000);
    if (box == nullptr) Abort("no final box");
    std::printf("measure: %s scanned in %lu ms, %d rows, final box \"%s\"\n", folder, elapsed,
                static_cast<int>(Rows(GetDlgItem(dialog, 1000)).size()), BoxText(box).c_str());
    std::fflush(stdout);
    Answer(box, IDOK);
    ExitProcess(0);
}

DWORD WINAPI DriveWindow(LPVOID) {
    char* mode = nullptr;
    char* argument = nullptr;
    int count = 0;
    // A copy: start-up splits and lowers the command line in place (the
    // mode and the folder may come lowered; Windows paths ignore case).
    static char commandLine[1024];
    std::strncpy(commandLine, GetCommandLineA(), sizeof commandLine - 1);
    for (char* token = std::strtok(commandLine, " "); token != nullptr; token = std::strtok(nullptr, " "), ++count) {
        if (count == 1) mode = token;
        if (count == 2) argument = token;
    }
    const HWND dialog = WaitForMainWindow(kCaption, 30000);
    if (dialog == nullptr) Abort("the main window did not open");

    if (mode != nullptr && std::strcmp(mode, "measure") == 0 && argument != nullptr) Measure(dialog, argument);
    CheckOpenedWindow(dialog);
    CheckScans(dialog);
    CheckStatusFollowsScan(dialog, 2000, TEST_ROOT "many\\d4\\f0399");
    CheckExitAnsweredNo(dialog);
    CheckExitDuringScan(dialog);
    return 0;
}

// Whatever happens in the window, no walk may leave the tests' folder:
// a scan of any other folder is refused and reported.
platform::Folder* (*g_openFolder)(platform::Folder*, const char*, const char*) = nullptr;

platform::Folder* OpenTestFolderOnly(platform::Folder* parent, const char* name, const char* fullPath) {
    if (parent == nullptr && _strnicmp(fullPath, kTestRoot, sizeof kTestRoot - 1) != 0) {
        Report(false, "a scan of %s, outside the tests' folder, was refused", fullPath);
        return nullptr;
    }
    return g_openFolder(parent, name, fullPath);
}

struct DriverStart {
    DriverStart() {
        g_openFolder = platform::g_platform.openFolder;
        platform::g_platform.openFolder = &OpenTestFolderOnly;
        CloseHandle(CreateThread(nullptr, 0, &DriveWindow, nullptr, 0, nullptr));
    }
} g_driverStart;

}  // namespace
