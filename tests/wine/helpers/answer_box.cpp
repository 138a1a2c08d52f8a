// answer_box: finds a message box, reports what it shows, and clicks OK
// once the test is done looking at it.
//
//   answer_box CAPTION SIGNAL
//
// Waits up to 30 s for a top-level "#32770" window titled CAPTION, writes
// SIGNAL.box (the caption, then one line per control shown: class, id,
// text), waits until SIGNAL exists, clicks OK and waits for the box to
// close. Exit status 1 when no box came or it did not close.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// Lists what the user sees: an icon shows as "(icon)"; a control that
// shows neither text nor icon is left out.
BOOL CALLBACK ListControl(HWND control, LPARAM out) {
    if (!IsWindowVisible(control)) return TRUE;
    char className[64], text[256];
    GetClassNameA(control, className, sizeof className);
    GetWindowTextA(control, text, sizeof text);
    if (text[0] == '\0' && SendMessageA(control, STM_GETICON, 0, 0) != 0) std::strcpy(text, "(icon)");
    if (text[0] == '\0') return TRUE;
    std::fprintf(reinterpret_cast<std::FILE*>(out), "%s %d %s\n", className, GetDlgCtrlID(control), text);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: answer_box CAPTION SIGNAL\n", stderr);
        return 2;
    }
    // The box is listed before its controls exist; it is shown once complete.
    HWND box = nullptr;
    for (int i = 0; i < 3000 && !(box != nullptr && IsWindowVisible(box)); ++i) {
        box = FindWindowExA(nullptr, nullptr, "#32770", argv[1]);
        Sleep(10);
    }
    if (box == nullptr || !IsWindowVisible(box)) {
        std::fprintf(stderr, "answer_box: no box titled %s\n", argv[1]);
        return 1;
    }
    char report[MAX_PATH];
    std::snprintf(report, sizeof report, "%s.box", argv[2]);
    std::FILE* out = std::fopen(report, "wb");
    if (out == nullptr) return 1;
    char caption[256];
    GetWindowTextA(box, caption, sizeof caption);
    std::fprintf(out, "%s\n", caption);
    EnumChildWindows(box, ListControl, reinterpret_cast<LPARAM>(out));
    std::fclose(out);

    while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    SendMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    for (int i = 0; i < 1000 && IsWindow(box); ++i) Sleep(10);
    return IsWindow(box) ? 1 : 0;
}
