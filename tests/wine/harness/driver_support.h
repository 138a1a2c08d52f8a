// What the drivers of the test builds share: reporting, waiting, finding
// and answering dialogs, and asking the test script for a screenshot.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// One line per check, "ok: ..." or "FAIL: ...".
void Report(bool ok, const char* format, ...);
[[noreturn]] void Abort(const char* what);
int Failures();

std::string Text(HWND window);

HWND WaitFor(const std::function<HWND()>& find, DWORD milliseconds);
bool WaitUntil(const std::function<bool()>& condition, DWORD milliseconds);

// The program's main window once it shows, or null after `milliseconds`.
HWND WaitForMainWindow(const char* caption, DWORD milliseconds);
// A visible dialog owned by `owner`; with a caption, only one showing it.
HWND FindOwnedDialog(HWND owner, const char* caption);
// The text of a message box: its static child that has any.
std::string BoxText(HWND box);
// Answers a dialog with one of its buttons and waits until it is gone.
void Answer(HWND box, int id);

// Has the test script photograph the screen as SHOTS/<name>.png and waits
// until it has (the script watches D:\shot.request).
void RequestScreenshot(const char* name);
