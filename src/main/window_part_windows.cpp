#include "main/entry.h"
#include "main/window_part.h"

namespace velto {

void run_window_part(int argc, char** argv) { shell_main(argc, argv); }

}  // namespace velto
