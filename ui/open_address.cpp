#include "ui/open_address.h"

#include <cstring>

#include "ui/dialog.h"
#include "ui/open_address_text.h"
#include "ui/win_app.h"

namespace {

bool IsAnsiLeadByte(unsigned char byte) {
    return IsDBCSLeadByte(byte) != FALSE;
}

// The program file's name without folder and extension, as the process
// was started: the application's name in its boxes.
void GetApplicationName(char* name, std::size_t capacity) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    path[length < sizeof path ? length : sizeof path - 1] = '\0';
    const char* start = path;
    for (const char* p = path; *p != '\0'; p = CharNextA(p)) {
        if (*p == '\\' || *p == '/' || *p == ':') start = p + 1;
    }
    lstrcpynA(name, start, static_cast<int>(capacity));
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
}

}  // namespace

LONG ReadKeyDefault(HKEY root, const char* subkey, char* output) {
    HKEY key;
    const LONG opened = RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) return opened;

    char value[kMaxRegistryText];
    LONG size = sizeof value;
    // Missing, not text, too long or unterminated: an empty value, so that
    // nothing is ever built from what the buffer happened to hold.
    if (RegQueryValueA(key, nullptr, value, &size) != ERROR_SUCCESS || size <= 0 ||
        std::memchr(value, '\0', static_cast<std::size_t>(size)) == nullptr) {
        value[0] = '\0';
    }
    lstrcpyA(output, value);
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

int LaunchAddress(const char* address, int showCommand) {
    const int shellResult = static_cast<int>(reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, "open", address, nullptr, nullptr, showCommand)));
    if (shellResult > 32) return shellResult;

    char command[kCommandBufferSize];
    if (ReadKeyDefault(HKEY_CLASSES_ROOT, ".htm", command) != ERROR_SUCCESS ||
        command[0] == '\0') {
        return shellResult;
    }
    lstrcatA(command, "\\shell\\open\\command");
    if (ReadKeyDefault(HKEY_CLASSES_ROOT, command, command) != ERROR_SUCCESS) return shellResult;
    if (!AssembleOpenCommand(command, sizeof command, address, IsAnsiLeadByte)) return shellResult;
    return static_cast<int>(WinExec(command, static_cast<UINT>(showCommand)));
}

void ShowOpenError(int code) {
    char caption[MAX_PATH];
    GetApplicationName(caption, sizeof caption);
    // Owned by the window in front, the About box over the main window
    // included, so that nothing behind the box takes clicks meanwhile.
    HWND owner = GetActiveWindow();
    const CWinApp* app = CWinApp::Current();
    if (app != nullptr && app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr)
        owner = GetLastActivePopup(app->m_pMainWnd->m_hWnd);
    MessageBoxA(owner, OpenErrorMessage(code).c_str(), caption, MB_OK | MB_ICONEXCLAMATION);
}
