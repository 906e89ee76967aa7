/*
 * Hands the process arguments unchanged to shell_main, which does the work.
 */
#include "main/entry.h"

int main(int argc, char** argv) { velto::shell_main(argc, argv); }
