// The entry of the windowed shell's module on Linux (see launcher_linux.cpp).
#include "main/entry.h"

extern "C" __attribute__((visibility("default"))) [[noreturn]] void velto_window_main(int argc, char** argv) {
  velto::shell_main(argc, argv);
}
