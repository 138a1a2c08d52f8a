#include "tests/wine/harness/driver_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int g_failures = 0;

struct OwnedSearch {
    HWND owner;
    const char* caption;
    HWND found;
};

BOOL CALLBACK MatchOwnedDialog(HWND window, LPARAM context) {
    auto& s = *reinterpret_cast<OwnedSearch*>(context);
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    if (std::strcmp(className, "#32770") != 0 || GetWindow(window, GW_OWNER) != s.owner || !IsWindowVisible(window))
        return TRUE;
    if (s.caption != nullptr && Text(window) != s.caption) return TRUE;
    s.found = window;
    return FALSE;
}

BOOL CALLBACK TakeStaticText(HWND child, LPARAM context) {
    char className[32] = "";
    GetClassNameA(child, className, sizeof className);
    const std::string own = Text(child);
    if (std::strcmp(className, "Static") != 0 || own.empty()) return TRUE;
    *reinterpret_cast<std::string*>(context) = own;
    return FALSE;
}

}  // namespace

void Report(bool ok, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", text);
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

void Abort(const char* what) {
    Report(false, "%s; giving up", what);
    ExitProcess(1);
}

int Failures() {
    return g_failures;
}

std::string Text(HWND window) {
    char text[1024] = "";
    GetWindowTextA(window, text, sizeof text);
    return text;
}

HWND WaitFor(const std::function<HWND()>& find, DWORD milliseconds) {
    HWND found = nullptr;
    WaitUntil([&] { return (found = find()) != nullptr; }, milliseconds);
    return found;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    do {
        if (condition()) return true;
        Sleep(10);
    } while (GetTickCount() - start < milliseconds);
    return false;
}

HWND WaitForMainWindow(const char* caption, DWORD milliseconds) {
    return WaitFor(
        [&] {
            const HWND found = FindWindowA("#32770", caption);
            return found != nullptr && IsWindowVisible(found) ? found : nullptr;
        },
        milliseconds);
}

HWND FindOwnedDialog(HWND owner, const char* caption) {
    OwnedSearch search = {owner, caption, nullptr};
    EnumWindows(&MatchOwnedDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string BoxText(HWND box) {
    std::string text;
    EnumChildWindows(box, &TakeStaticText, reinterpret_cast<LPARAM>(&text));
    return text;
}

// Posted, never sent: the answer may end a modal loop that must return.
void Answer(HWND box, int id) {
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
    if (!WaitUntil([&] { return !IsWindow(box); }, 5000)) Abort("a dialog did not close when answered");
}

void RequestScreenshot(const char* name) {
    DeleteFileA("D:\\shot.done");
    const HANDLE request = CreateFileA("D:\\shot.request.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(request, name, static_cast<DWORD>(std::strlen(name)), &written, nullptr);
    CloseHandle(request);
    MoveFileA("D:\\shot.request.tmp", "D:\\shot.request");
    if (!WaitUntil([] { return GetFileAttributesA("D:\\shot.done") != INVALID_FILE_ATTRIBUTES; }, 20000))
        Report(false, "no screenshot \"%s\" taken", name);
}
