// The entry of the window part (see window_part.h).
#include "main/entry.h"

extern "C" __attribute__((visibility("default"))) [[noreturn]] void velto_window_main(int argc, char** argv) {
  velto::shell_main(argc, argv);
}
