// Stand-in child programs for the Windows library's test under Wine, built under the names of
// the real ones. As "sing-box.exe run -c <document>" it waits until it is ended, like an engine;
// as an installer ("/s") it prints which build it is (ORVIK_STAND_IN) and ends.
#include <windows.h>

#include <cstdio>
#include <cstring>

#ifndef ORVIK_STAND_IN
#define ORVIK_STAND_IN "stand-in"
#endif

int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "/s") == 0) {
        std::printf("installer %s\n", ORVIK_STAND_IN);
        return 0;
    }
    Sleep(INFINITE);
    return 0;
}
