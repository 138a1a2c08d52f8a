// remove_startup_entry: calls RemoveStartupEntry as the window will, so the
// tests can check under Wine which registry value it removes.
#include "engine/startup_entry.h"

int main() {
    RemoveStartupEntry();
    return 0;
}
