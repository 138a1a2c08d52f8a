#include "ui/win_app.h"

#include <windows.h>

#include <commctrl.h>

namespace {
CWinApp* g_pApp = nullptr;
}

CWinApp::CWinApp() {
    g_pApp = this;
}

CWinApp::~CWinApp() {
    g_pApp = nullptr;
}

char* CWinApp::CommandLine() {
    return GetCommandLineA();
}

CWinApp* CWinApp::Current() {
    return g_pApp;
}

// The list view and tooltips of the dialogs. The plain call, since the
// Ex form is missing from the common controls that the first Windows 95
// shipped, and a missing import would keep the program from loading at all.
void CWinApp::EnableDialogControls() {
    InitCommonControls();
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    CWinApp* app = CWinApp::Current();
    try {
        if (app != nullptr && app->InitInstance()) {
            MSG message;
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
        }
    } catch (...) {
        // Nothing the program does may end it through an uncaught exception.
    }
    return 0;
}
