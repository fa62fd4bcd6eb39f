#include <cstdio>

int main() {
    std::fputs("Quillsong cannot start yet: this build has its libraries but not the application "
               "itself (windows, tray icon and input listeners).\n",
               stderr);
    return 1;
}
