// The application object of the Windows program. The one instance is a
// static object; the program's entry point calls its start-up hook once.
#pragma once

class CWnd;

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Runs the chosen face to its end. True would start a message loop;
    // this program never needs one, since every window it shows is modal.
    virtual bool InitInstance() = 0;

    // The process's command line, one modifiable buffer, the same on every call.
    static char* CommandLine();

    static CWinApp* Current();

    // Registers the common control classes (list view, tooltips) that the
    // dialog templates use; call before the first dialog opens.
    static void EnableDialogControls();

    // Owns the dialogs opened without a parent.
    CWnd* m_pMainWnd = nullptr;
};
