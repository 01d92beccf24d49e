/*
 * Passes the command line to Run, which ends the process itself.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) { trel::cmd::Run(argc, argv); }
