// The interactive face of the Windows program.
#pragma once

class CWinApp;

// Opens the main window as the application's main window and returns
// when it has closed and no scan of it is running any more.
void RunRemovalWindow(CWinApp& app);
