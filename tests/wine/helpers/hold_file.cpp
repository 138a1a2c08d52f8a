// hold_file: keeps a file open with a chosen access and sharing, so that
// a test can show what another program's open handle does to a scan.
//
//   hold_file FILE ACCESS SHARE SIGNAL
//
// ACCESS is "read" or "readwrite", SHARE "none" or "readwrite". Once the
// file is open SIGNAL.held is created; the file is held until SIGNAL
// exists. Exit status 1 when the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: hold_file FILE read|readwrite none|readwrite SIGNAL\n", stderr);
        return 2;
    }
    const DWORD access = std::strcmp(argv[2], "readwrite") == 0 ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD share = std::strcmp(argv[3], "readwrite") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    const HANDLE file = CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold_file: cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    char held[MAX_PATH];
    std::snprintf(held, sizeof held, "%s.held", argv[4]);
    CloseHandle(CreateFileA(held, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    while (GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES) Sleep(10);
    CloseHandle(file);
    return 0;
}
